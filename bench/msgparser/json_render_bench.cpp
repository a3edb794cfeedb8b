// Rendering the worked example record: the per-call path (new renderer, Open, GetJsonContent), the
// reuse path (ZeJsonRenderCache), the engine's path (KivRecordRender, as KivServer::GetJsonText
// calls it, the database under $KIV_SYSROOT) and a hand-written formatter of the same bytes, in one
// run; the engine's path and the formatter also on a 4 KiB record of 1024 UINT32 fields.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_figure.h"
#include "engine/kiv_record_render.h"
#include "engine/kiv_server.h"
#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_json_render_cache.h"

using namespace MsgDbFixture;

namespace {
// 1024 fields of 4 bytes make 4096 bytes. AddBigRecord, BigRecord and HandFormatBig all take their
// size from here and have to agree.
constexpr unsigned int BIG_FIELDS = 1024;
// The layout is stored and looked up under this one key.
unsigned long BigKey() { return MsgKey(0x104, 0, 0x1); }

// BIG { UINT32 f0; ... UINT32 f1023; }: 4 KiB of record.
void AddBigRecord(TestDb &db)
{
    db.AddNode(6000, "BIG", -1);
    LayoutBuilder b;
    // Sizes and offsets in the layout are in bits: the root spans 32768, and f1023 starts at
    // 32736.
    unsigned int root = b.Add(NONE, LayoutBuilder::Field{6000, 60, 0, BIG_FIELDS * 32});
    for (unsigned int i = 0; i < BIG_FIELDS; ++i) {
        // Field names take ids 6001 to 7024, directly after the root's 6000, and each layout entry
        // refers to its name by that id.
        db.AddNode(6001 + i, "f" + std::to_string(i), 6);
        b.Add(root, LayoutBuilder::Field{6001 + i, 6, i * 32, 32});
    }
    db.AddTree(60, 6000, BigKey(), false, b.Records());
}

std::vector<unsigned char> BigRecord()
{
    std::vector<unsigned char> r(BIG_FIELDS * 4);
    for (unsigned int i = 0; i < BIG_FIELDS; ++i) {
        // The product wraps modulo 2^32, which unsigned arithmetic defines: f0 is 0, f1 is
        // 2654435761 and f2 is 1013904226. The values therefore differ in digit count.
        unsigned int v = i * 2654435761U;
        memcpy(r.data() + 4 * i, &v, sizeof(v));
    }
    return r;
}

// The engine reads the database below the system root; the bench's root holds a copy.
std::string MakeSysroot(const std::string &dbPath)
{
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char dirTemplate[] = "/tmp/kiv_render_bench_XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    if (dir == nullptr) {
        return std::string();
    }
    std::string root(dir);
    std::string at = root;
    std::string rel = ZeKivService::CHR_MSG_DB_PATH;
    // Creates each parent directory in turn. Starting at 1 skips the leading slash; for
    // "/a/b/c.db" the loop makes /a and /a/b below the root and leaves the last part for the file.
    for (size_t from = 1, to; (to = rel.find('/', from)) != std::string::npos; from = to + 1) {
        at = root + rel.substr(0, to);
        mkdir(at.c_str(), 0755);
    }
    std::ifstream in(dbPath, std::ios::binary);
    std::ofstream out(root + rel, std::ios::binary);
    // Both streams close on return, so the copy is fully written before the caller uses the root.
    out << in.rdbuf();
    return root;
}

// Holds what the benchmarks share: both records, the database, the opened render cache and the
// system root. The cache is declared after the database and is therefore destroyed before it.
struct Fixture {
    Fixture() : db("bench")
    {
        FillExampleDb(db);
        AddBigRecord(db);
        // The database is complete and closed before the cache opens it and MakeSysroot copies it,
        // so both work from the finished file.
        db.Close();
        record = WorkedExampleRecord();
        big = BigRecord();
        KivPlatform::MuteLog();
        cache.Open(db.Path());
        sysroot = MakeSysroot(db.Path());
        // Has to be set before the first engine rendering; each benchmark gets this by calling
        // Shared() ahead of its loop.
        setenv("KIV_SYSROOT", sysroot.c_str(), 1);
    }
    ~Fixture()
    {
        // With an empty root the path below would be the system's own database, so the check keeps
        // unlink away from it.
        if (!sysroot.empty()) {
            unlink((sysroot + ZeKivService::CHR_MSG_DB_PATH).c_str());
        }
    }
    TestDb db;
    std::vector<unsigned char> record;
    std::vector<unsigned char> big;
    ZeJsonRenderCache cache;
    std::string sysroot;
};

// Built on the first call and kept until the program exits. The benchmarks call it before their
// loops, so the setup is not timed.
Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

// Copies the bytes because record fields may be unaligned, such as the one at offset 19. The value
// is read in the host's byte order.
unsigned int Read32(const unsigned char *p)
{
    unsigned int v;
    memcpy(&v, p, sizeof(v));
    return v;
}

unsigned int Read16(const unsigned char *p)
{
    unsigned short v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The same text with fixed snprintf calls into one buffer: the floor for this record.
size_t HandFormat(const unsigned char *r, char *out, size_t size)
{
    size_t at = 0;
    // snprintf returns the length the text needs, even when it is cut, so out must have room for
    // the whole text. A negative result adds nothing.
    auto put = [&](int n) { at += n > 0 ? static_cast<size_t>(n) : 0; };
    // Eight bytes of text plus a terminating zero, so a string that fills its field still ends.
    char s[9] = {0};
    memcpy(s, r + 7, 8);
    put(snprintf(out + at, size - at, "{\"REC\":{\"a\":%d,\"b\":[%u,%u,%u],\"s\":\"%s\",\"st\":{\"x\":%u,\"y\":%u},\"n\":%u,",
                 static_cast<int>(Read32(r)), r[4], r[5], r[6], s, Read16(r + 15), Read16(r + 17), Read32(r + 19)));
    unsigned int n = Read32(r + 19);
    put(snprintf(out + at, size - at, "\"arr\":["));
    // The record has four slots for arr, at offsets 23 to 38, whatever n says; the bound keeps a
    // larger n from reading into m at 39. With n at 0 the array is printed empty.
    for (unsigned int i = 0; i < n && i < 4; ++i) {
        put(snprintf(out + at, size - at, i == 0 ? "{\"v\":%u}" : ",{\"v\":%u}", Read32(r + 23 + 4 * i)));
    }
    unsigned int m = Read32(r + 39);
    put(snprintf(out + at, size - at, "],\"m\":%u,\"e\":[", m));
    // The same limit of four holds for e, which starts at offset 43.
    for (unsigned int i = 0; i < m && i < 4; ++i) {
        put(snprintf(out + at, size - at, i == 0 ? "%u" : ",%u", Read32(r + 43 + 4 * i)));
    }
    put(snprintf(out + at, size - at, "]}}"));
    return at;
}

// The 4 KiB record's text the same way: fixed snprintf calls into one buffer.
size_t HandFormatBig(const unsigned char *r, char *out, size_t size)
{
    size_t at = 0;
    auto put = [&](int n) { at += n > 0 ? static_cast<size_t>(n) : 0; };
    put(snprintf(out + at, size - at, "{\"BIG\":{"));
    // A field takes at most 19 characters, as in ,"f1023":4294967295, so the whole text stays
    // below 19,500 bytes and fits the callers' 64 KiB.
    for (unsigned int i = 0; i < BIG_FIELDS && at < size; ++i) {
        put(snprintf(out + at, size - at, i == 0 ? "\"f%u\":%u" : ",\"f%u\":%u", i, Read32(r + 4 * i)));
    }
    put(snprintf(out + at, size - at, "}}"));
    return at;
}

// Built once, on first use, by HandFormatBig. The engine's run on the big record thus compares two
// separate renderings, while BM_HandFormatterBig only checks that its text repeats.
const std::string &BigJson()
{
    static const std::string text = [] {
        std::vector<char> out(64 * 1024);
        size_t len = HandFormatBig(Shared().big.data(), out.data(), out.size());
        return std::string(out.data(), len);
    }();
    return text;
}

// As KivServer::GetJsonText renders a record of a client's query or of an indication.
void BM_EnginePath(benchmark::State &state)
{
    Fixture &f = Shared();
    bool big = state.range(0) != 0;
    const std::vector<unsigned char> &record = big ? f.big : f.record;
    // Prepared outside the loop, so that only the rendering and the comparison are timed.
    const std::string expected = big ? BigJson() : std::string(WORKED_EXAMPLE_JSON);
    uint64_t key = big ? BigKey() : WorkedExampleKey();
    for (auto _ : state) {
        // A fresh string each time, so the allocation for the text belongs to the cost, as it does
        // in the other benchmarks.
        std::string text;
        bool ok = ZeKivService::KivRecordRender::GetJsonText(key, record.data(), static_cast<uint32_t>(record.size()),
                                                             text);
        // The comparison is timed too, alike in every benchmark here. A wrong text ends the run
        // with an error, so it cannot pass as a fast one.
        if (!ok || text != expected) {
            state.SkipWithError("engine rendering differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HandFormatterBig(benchmark::State &state)
{
    Fixture &f = Shared();
    const std::string &expected = BigJson();
    std::vector<char> out(64 * 1024);
    for (auto _ : state) {
        size_t len = HandFormatBig(f.big.data(), out.data(), out.size());
        // Copying into a string keeps the hand-written figure comparable with the engine, which
        // also delivers one.
        std::string text(out.data(), len);
        if (text != expected) {
            state.SkipWithError("hand-written text differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PerCallPath(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        // Creating the renderer, opening the database and destroying the renderer all fall inside
        // the iteration; that is the cost BM_ReusePath avoids. If Open fails, nothing is rendered.
        auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
        std::string text;
        bool ok = renderer->Open(f.db.Path()) &&
                  renderer->GetJsonContent(WorkedExampleKey(), f.record.data(),
                                           static_cast<unsigned int>(f.record.size()), text);
        if (!ok || text != WORKED_EXAMPLE_JSON) {
            state.SkipWithError("per-call rendering differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReusePath(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        std::string text;
        // The cache was opened in Fixture's constructor, so no Open call is timed here.
        bool ok = f.cache.GetJsonContent(WorkedExampleKey(), f.record.data(),
                                         static_cast<unsigned int>(f.record.size()), text);
        if (!ok || text != WORKED_EXAMPLE_JSON) {
            state.SkipWithError("reuse rendering differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HandFormatter(benchmark::State &state)
{
    Fixture &f = Shared();
    char out[256];
    for (auto _ : state) {
        size_t len = HandFormat(f.record.data(), out, sizeof(out));
        // Same output contract as the renderers: the text ends up in a string.
        std::string text(out, len);
        if (text != WORKED_EXAMPLE_JSON) {
            state.SkipWithError("hand-written text differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PerCallPath);
BENCHMARK(BM_ReusePath);
BENCHMARK(BM_HandFormatter);
// The argument name gives "BM_EnginePath/big:0" and "BM_EnginePath/big:1", the strings main passes
// to PrintCost; renaming one means changing the other.
BENCHMARK(BM_EnginePath)->ArgName("big")->Arg(0)->Arg(1);
BENCHMARK(BM_HandFormatterBig);

// The per-record cost of a figure against its reference, repetition by repetition.
void PrintCost(KivBench::RateReporter &reporter, const std::string &name, const std::string &figure,
               const std::string &reference, const std::string &refName, double target, bool atMost = true)
{
    const auto &f = reporter.Rates(figure);
    const auto &r = reporter.Rates(reference);
    // If either benchmark has no rates, for example because a filter left it out, the line is not
    // printed.
    if (f.empty() || r.empty()) {
        return;
    }
    // Turns records per second into nanoseconds per record: 500,000 per second becomes 2000 ns. A
    // rate of 0 stays 0 instead of being divided by. The vector is taken by value, so the
    // reporter's own rates stay as they are.
    auto nanos = [](std::vector<double> rates) {
        for (double &v : rates) {
            v = v > 0 ? 1e9 / v : 0;
        }
        return rates;
    };
    // The ratio is figure over reference in time, so above 1 means slower: 2000 ns against 1000 ns
    // is 2.00x, which just meets a target of "<= 2x".
    KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(nanos(f), nanos(r)));
    char targetText[32];
    // Targets are printed without decimals, so a fractional one would appear rounded while the
    // comparison uses the exact value.
    snprintf(targetText, sizeof(targetText), "%s %.0fx", atMost ? "<=" : ">=", target);
    KivBench::PrintFigure(name + ", ns/record", KivBench::SpreadText(KivBench::SpreadOf(nanos(f)), "%.0f"),
                          refName + " " + KivBench::SpreadText(KivBench::SpreadOf(nanos(r)), "%.0f"),
                          KivBench::SpreadText(ratio, "%.2fx"), targetText,
                          atMost ? ratio.median <= target : ratio.median >= target);
}
} // namespace

int main(int argc, char **argv)
{
    // By default every figure runs interleaved with the others, five times, so a busy machine skews them alike.
    KivBench::PinThisThread(0);
    std::vector<char *> args = KivBench::DefaultArgs(argc, argv, "5");
    // Initialize removes the flags it recognises and lowers count to match. The vector must stay
    // alive, as the library works on its pointers.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    KivBench::RateReporter reporter;
    // All runs finish before the first figure is printed, since PrintCost reads the rates the
    // reporter has gathered.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintCost(reporter, "render, engine path (GetJsonText), worked example", "BM_EnginePath/big:0",
              "BM_HandFormatter", "hand-written", 2);
    PrintCost(reporter, "render, engine path (GetJsonText), 4 KiB record", "BM_EnginePath/big:1",
              "BM_HandFormatterBig", "hand-written", 2);
    PrintCost(reporter, "render, reuse path (render cache), worked example", "BM_ReusePath", "BM_HandFormatter",
              "hand-written", 5);
    // Here the reference is the reuse path and the test is reversed: the per-call path should cost
    // at least 20 times as much, which shows what keeping the renderer saves.
    PrintCost(reporter, "render, per-call path (new renderer), worked example", "BM_PerCallPath", "BM_ReusePath",
              "reuse path", 20, false);
    benchmark::Shutdown();
    return 0;
}
