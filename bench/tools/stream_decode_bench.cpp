// kiv_decode --stream decoding a file of worked example records (a whole process, its output
// into a pipe drained by this one), beside the renderer alone on the same records in-process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_figure.h"
#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

using namespace MsgDbFixture;

namespace {
// Records in one run of either benchmark. The input file holds this many lines, RunStream must
// count this many good ones, and the item counts are multiples of it.
constexpr int kLines = 100000;

// Built in dependency order: the example database is filled and closed before the cache opens it
// by path, then the input file is written. Members are destroyed in reverse, so the cache goes
// before the database.
struct Fixture {
    Fixture() : db("stream_bench")
    {
        FillExampleDb(db);
        db.Close();
        record = WorkedExampleRecord();
        KivPlatform::MuteLog();
        cache.Open(db.Path());
        char name[] = "/tmp/kiv_stream_bench_XXXXXX";
        int fd = mkstemp(name);
        // mkstemp fills in the X's in place, so the name is copied only after the call.
        input = name;
        std::string line = "{\"key\":\"" + KivDbGen::KeyToText(WorkedExampleKey()) + "\",\"hex\":\"" +
                           KivDbGen::BytesToHex(record) + "\"}\n";
        std::string all;
        for (int i = 0; i < kLines; ++i) {
            all += line;
        }
        // A short write counts as failure too, since RunStream's count would then fall below
        // kLines; BM_StreamDecode checks ok before running anything.
        ok = fd >= 0 && write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
        if (fd >= 0) {
            close(fd);
        }
        // Ends in the newline, because RunStream compares each line together with its terminator.
        expected = std::string("{\"key\":\"") + KivDbGen::KeyToText(WorkedExampleKey()) + "\",\"json\":" +
                   WORKED_EXAMPLE_JSON + "}\n";
    }
    ~Fixture() { unlink(input.c_str()); }
    TestDb db;
    std::vector<unsigned char> record;
    ZeJsonRenderCache cache;
    std::string input;
    std::string expected;
    bool ok = false;
};

// Built on the first call and kept until exit, so both benchmarks share one database and file.
// Each calls it before its loop, which keeps the set-up out of the timing.
Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

// Runs kiv_decode --stream on the input file; its output is read here and checked line by line
// against the expected one. Returns the number of good lines, -1 on a failure to run.
long RunStream(const Fixture &f)
{
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    // A roomy pipe: the figure is kiv_decode's work, not the hand-over of 64 KiB at a time.
    (void)fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    pid_t pid = fork();
    if (pid == 0) {
        // A forked child inherits the parent's CPU affinity, so it takes slot 1 itself; main put
        // the reading side on slot 0.
        KivBench::PinThisThread(1);
        // Opened anew in each child, so every run reads from the start of the file.
        int in = open(f.input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(KIV_DECODE_PATH, KIV_DECODE_PATH, "--db", f.db.Path().c_str(), "--stream", static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the static destructors, which would otherwise
        // unlink the input file the parent still uses; status 127 turns into -1 below.
        _exit(127);
    }
    // While this process holds a write end, read would never report end of file after the child
    // exits.
    close(out[1]);
    std::string pending;
    long good = 0;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) > 0;) {
        pending.append(buf.data(), static_cast<size_t>(n));
        size_t at = 0;
        // Takes whole lines only; a line cut by the end of a read waits in pending. With "ab\ncd",
        // the newline is at 2, three characters are compared, at becomes 3, and "cd" stays for the
        // next read.
        for (size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
            good += pending.compare(at, end + 1 - at, f.expected) == 0 ? 1 : 0;
        }
        pending.erase(0, at);
    }
    close(out[0]);
    int status = 0;
    // Waits only after the pipe is drained; a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? good : -1;
}

void BM_StreamDecode(benchmark::State &state)
{
    Fixture &f = Shared();
    if (!f.ok) {
        state.SkipWithError("no input file");
        return;
    }
    for (auto _ : state) {
        if (RunStream(f) != kLines) {
            state.SkipWithError("kiv_decode --stream output differs");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

// The renderer alone: the same records through the render cache, the text into a string.
void BM_RendererAlone(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i) {
            std::string text;
            // The text is compared inside the timed loop, as the stream side also checks its lines
            // while being timed.
            if (!f.cache.GetJsonContent(WorkedExampleKey(), f.record.data(), static_cast<unsigned int>(f.record.size()),
                                        text) ||
                text != WORKED_EXAMPLE_JSON) {
                state.SkipWithError("rendering differs");
                return;
            }
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

// Wall time is needed here: the decoding happens in a child process, whose CPU time is not this
// thread's.
BENCHMARK(BM_StreamDecode)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_RendererAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
} // namespace

int main(int argc, char **argv)
{
    KivBench::PinThisThread(0);
    std::vector<char *> args = KivBench::DefaultArgs(argc, argv, "5");
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    KivBench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names carry the MinTime and UseRealTime settings of the registrations above; change them
    // together, or the lookup no longer matches and no figure is printed.
    const auto &stream = reporter.Rates("BM_StreamDecode/min_time:0.200/real_time");
    const auto &render = reporter.Rates("BM_RendererAlone/min_time:0.200/real_time");
    if (!stream.empty() && !render.empty()) {
        // Turns records per second into microseconds per record: 200000 per second gives 1e6 /
        // 200000 = 5. It works on a copy, so the reporter's rates stay as they were.
        auto micros = [](std::vector<double> rates) {
            for (double &v : rates) {
                v = v > 0 ? 1e6 / v : 0;
            }
            return rates;
        };
        // A ratio of times, not rates, so lower is better: 5 us against 2.5 us is 2.00x, within
        // the 3x limit.
        KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(micros(stream), micros(render)));
        KivBench::PrintFigure("kiv_decode --stream, worked example, us/record",
                              KivBench::SpreadText(KivBench::SpreadOf(micros(stream)), "%.2f"),
                              "renderer alone " + KivBench::SpreadText(KivBench::SpreadOf(micros(render)), "%.2f"),
                              KivBench::SpreadText(ratio, "%.2fx"), "<= 3x", ratio.median <= 3.0);
    }
    benchmark::Shutdown();
    return 0;
}
