// Resident memory of kiv_host --simulate (the example database and configuration loaded): idle;
// with 32 clients connected at once, having made the queries between them (KIV_BENCH_QUERIES,
// 100000 by default); and after all have gone, the last one having taken the simulator's
// indications (KIV_BENCH_INDICATIONS, 1000000 by default) alone. The clients are this program run again with
// --client, each its own process and so its own connection. With a baseline (scripts/bench
// --baseline) each run measures its kiv_host too, in turn with the current one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_baseline.h"
#include "bench_figure.h"
#include "bench_process.h"
#include "ipc_runtime.h"
#include "log_capture.h"
#include "sim_control_client.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"
#include "v1_0/kiv_client_msg.h"

// Plays two parts, chosen in main: started with --client it is one client of a host, otherwise it
// runs the benchmark and spawns the host and those clients. MeasureHost controls a client through
// two pipes: a "ready" line on its output says its queries are done, and closing its input tells
// it to leave. Between these steps it reads the host's memory from /proc into a Sample.
// BM_HostResidentMemory takes turns between the current and the baseline host and publishes the
// samples as counters, which PrintMemoryFigures later reads back from the reporter by name.
extern char **environ;

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;
using namespace ZeKivService;
using Bytes = std::vector<uint8_t>;

namespace {
constexpr size_t kClients = 32;

void PutLe(Bytes &b, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The header is 12 bytes, with the id at offset 4, where Note looks for it in the answers, and the
// payload length at offset 8.
Bytes ClientMsg(uint32_t msgId, const Bytes &payload)
{
    Bytes b;
    PutLe(b, ZE_MSG_MAGIC, 4);
    PutLe(b, msgId, 2);
    PutLe(b, 0, 2);
    PutLe(b, static_cast<uint32_t>(payload.size()), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A one-flag query: kit flag, 12 ignored bytes, module 0x101, modem 0, alarm 1.
Bytes QueryMsg()
{
    Bytes payload;
    for (uint8_t i = 0; i < 8; ++i) {
        payload.push_back(static_cast<uint8_t>(1 + i));
    }
    payload.resize(20, 0);
    PutLe(payload, 0x101, 4);
    PutLe(payload, 0, 2);
    PutLe(payload, 1, 2);
    return ClientMsg(MSG_ID_QUERY, payload);
}

class CountingCallback : public IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override { return Note(msg); }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override { return Note(msg); }
    size_t Confirmations()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_confirmations;
    }
    bool WaitConfirmations(size_t count)
    {
        // Returns at once when the count is already reached; after 2 seconds without it the result
        // is false and RunClient adds one to its missed queries.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(2), [&] { return m_confirmations >= count; });
    }

private:
    int32_t Note(const std::vector<uint8_t> &msg)
    {
        if (msg.size() >= 6 && (msg[4] | (msg[5] << 8)) == static_cast<int>(MSG_ID_CNF_DATA)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_confirmations;
            m_cv.notify_all();
        }
        return 0;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_confirmations = 0;
};

// --client SOCKET QUERIES MASK: registers with MASK, makes its queries one after another, prints
// "ready" and how many confirmations never came, then stays connected until its standard input
// closes.
int RunClient(const std::string &socket, size_t queries, uint32_t mask)
{
    KivPlatform::MuteLog();
    sptr<IKivInterface> service = IKivInterface::Get(socket);
    // Each failure has its own exit code, 2 to 4, and ends the process before "ready" is printed,
    // which WaitReady sees as the end of the output.
    if (service == nullptr) {
        return 2;
    }
    uint32_t id = service->GetClientId();
    sptr<CountingCallback> callback(new CountingCallback());
    if (id == 0 || service->RegisterKivCallback(id, mask, callback) != 0) {
        return 3;
    }
    Bytes query = QueryMsg();
    size_t missed = 0;
    for (size_t i = 0; i < queries; ++i) {
        // Read before the send, because the confirmation may arrive before SendKivMsg returns; a
        // count taken afterwards could already include it, and the wait would then run out.
        size_t before = callback->Confirmations();
        if (service->SendKivMsg(id, query, static_cast<uint32_t>(query.size())) != 0) {
            return 4;
        }
        missed += callback->WaitConfirmations(before + 1) ? 0 : 1;
    }
    printf("ready %zu\n", missed);
    // Standard output is a pipe here and therefore buffered. Without the flush the line would stay
    // in this process while it blocks in read, and the parent would wait for it forever.
    fflush(stdout);
    char byte = 0;
    // Bytes that arrive are ignored; read returns 0 once the parent closes its end in Reap, and
    // that is the signal to leave.
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    (void)service->UnregisterKivCallback(id);
    service = nullptr;
    IpcShutdown();
    return 0;
}

// Finds the VmRSS line and returns its number in KiB: "VmRSS:   9216 kB" gives 9216, as strtoul
// skips the blanks and stops at the unit. A process that is gone gives 0, which MeasureHost treats
// as a failed start when it reads the idle value.
size_t RssKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoul(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// A value of -1 marks what is not open or not running; Reap relies on it and sets it again, so a
// second Reap does nothing.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

bool SpawnChild(const std::vector<std::string> &args, Child &child, const std::string &errPath)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of clients spawned later. If one of them held a copy of
    // another client's input pipe, closing that pipe here would not end the other client's read.
    // The dup2 actions below make copies without the flag, so the child keeps its own two.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char *> argv = KivBench::SpawnArgv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Opened for appending because the host and all its clients write to the same log, and each
    // write must land after the others.
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] still open here, WaitReady would never see
    // the end of the output of a client that died.
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return rc == 0;
}

// Closes the pipes first, which is how a client is asked to leave, then sends the signal unless it
// is 0. The wait has no time limit, so 0 suits only a child that ends when its input closes.
void Reap(Child &child, int sig)
{
    if (child.in >= 0) {
        close(child.in);
        child.in = -1;
    }
    if (child.out >= 0) {
        close(child.out);
        child.out = -1;
    }
    if (child.pid > 0) {
        if (sig != 0) {
            kill(child.pid, sig);
        }
        int status = 0;
        waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
}

bool WaitReady(Child &child, size_t &missed)
{
    // Blocks until the client writes or exits. One byte is held back so that the text stays
    // terminated; "ready 3" adds 3 to the sum kept over all clients.
    char buf[32] = {};
    ssize_t got = read(child.out, buf, sizeof(buf) - 1);
    if (got <= 0 || strncmp(buf, "ready ", 6) != 0) {
        return false;
    }
    missed += std::strtoul(buf + 6, nullptr, 10);
    return true;
}

size_t CountAsked(const char *name, size_t byDefault)
{
    const char *text = getenv(name);
    // A variable that is set wins over the default, even with the value 0; 0 indications make
    // Flood return at once.
    return text != nullptr ? std::strtoul(text, nullptr, 10) : byDefault;
}

// The simulator's control socket, as kiv_host names it in its log once the channel is open.
std::string ControlSocket(const std::string &log)
{
    // Reads the whole log again every 50 ms, up to 200 times or about 10 seconds, and gives an
    // empty string if the host never gets that far.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        size_t at = s.find("control socket ");
        // Both texts must be there: the first gives the address, the second says that the channel
        // is open.
        if (at != std::string::npos && s.find("open chr success") != std::string::npos) {
            at += strlen("control socket ");
            return s.substr(at, s.find('\n', at) - at);
        }
        usleep(50000);
    }
    return "";
}

// True only when the command was delivered and the simulator accepted it. The answer is left to
// the caller, and MeasureHost reads it after a refusal to learn the reason.
bool SimCommand(const std::string &control, const std::string &line, std::string &answer)
{
    std::string error;
    return KivModemSim::SendControlCommand(control, line, 30000, answer, error) &&
           answer.find("\"ok\":true") != std::string::npos;
}

// Raw indications of one record (subscription bit 0) as fast as the service takes them; true
// once the simulator has sent them all.
bool Flood(const std::string &control, size_t count)
{
    if (count == 0) {
        return true;
    }
    std::string answer;
    std::string line = R"({"cmd":"flood","count":)" + std::to_string(count) +
                       R"(,"rate":0,"keys":["0x0000010400010001"]})";
    if (!SimCommand(control, line, answer)) {
        return false;
    }
    // The flood runs in the simulator after the command returns, so its state is polled every 100
    // ms, for at most 6000 rounds or about ten minutes.
    for (int i = 0; i < 6000; ++i) {
        if (!SimCommand(control, R"({"cmd":"floodStatus"})", answer)) {
            return false;
        }
        if (answer.find("\"running\":false") != std::string::npos) {
            // A flood that stopped before it had sent the full count is a failure, as the memory
            // read afterwards would belong to a smaller load.
            return answer.find("\"sent\":" + std::to_string(count)) != std::string::npos;
        }
        usleep(100000);
    }
    return false;
}

// kiv_host's resident memory at the three points, and the confirmations that did not come.
struct Sample {
    // In KiB, as /proc gives them.
    size_t idleKib = 0;
    size_t connectedKib = 0;
    size_t afterKib = 0;
    size_t missed = 0;
    bool noFlood = false; // the host's simulator has no flood command: no figure after it
};

// Spawns the clients; the first failure, or nullptr.
const char *StartClients(std::vector<Child> &clients, const std::string &socket, size_t queries,
                         const std::string &log)
{
    char exe[4096] = {};
    // readlink adds no terminating zero; the zeroed buffer and the byte held back supply it.
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    for (size_t i = 0; i < clients.size(); ++i) {
        // Spreads the remainder over the first clients: 100 queries over 32 clients give 3 each
        // and one more to the first 4, so 4 * 4 + 28 * 3 = 100.
        size_t share = queries / clients.size() + (i < queries % clients.size() ? 1 : 0);
        std::string mask = std::to_string(ZE_FUNC_FILTER_RAW);
        if (len <= 0 || !SpawnChild({exe, "--client", socket, std::to_string(share), mask}, clients[i], log)) {
            return "a client did not start";
        }
    }
    return nullptr;
}

// One pass over `program` (a kiv_host) in the temporary folder dir; the failure, or nullptr.
// With `floodOptional`, a simulator that does not know the flood leaves sample.afterKib unset.
const char *MeasureHost(const std::string &program, const std::string &dir, size_t queries, size_t indications,
                        bool floodOptional, Sample &sample)
{
    std::string socket = dir + "/kiv.sock";
    std::string log = dir + "/log";
    Child host;
    if (!SpawnChild({program, "--simulate", "--socket", socket}, host, log)) {
        return "kiv_host did not start";
    }
    std::string control = ControlSocket(log);
    // Settled: the driver has loaded what it loads at start.
    sleep(2);
    sample.idleKib = RssKib(host.pid);
    std::vector<Child> clients(kClients);
    // From here on a failure does not return early: the first one is kept, later steps are
    // skipped, and the clients and the host are still reaped below.
    const char *failed = sample.idleKib == 0 || control.empty() ? "kiv_host did not start" : nullptr;
    if (failed == nullptr) {
        failed = StartClients(clients, socket, queries, log);
    }
    // The clients query at the same time, and a "ready" stays in its pipe until it is read, so
    // taking them in order loses nothing. After this loop all of them are idle but still
    // connected.
    for (auto &client : clients) {
        if (failed == nullptr && !WaitReady(client, sample.missed)) {
            failed = "a client failed its queries";
        }
    }
    sample.connectedKib = RssKib(host.pid);
    // Starts at 1, because client 0 stays connected to receive the flood. After a failure the
    // clients are killed, as they may still be busy with their queries and would not notice the
    // closed input.
    for (size_t i = 1; i < clients.size(); ++i) {
        Reap(clients[i], failed == nullptr ? 0 : SIGKILL);
    }
    std::string answer;
    // Asks for the flood's status, which starts nothing, to find out whether the command exists.
    // Only the "unknown command" answer excuses the host; any other refusal goes on to Flood and
    // is reported as a failure there.
    sample.noFlood = failed == nullptr && floodOptional && indications > 0 &&
                     !SimCommand(control, R"({"cmd":"floodStatus"})", answer) &&
                     answer.find("unknown command") != std::string::npos;
    if (failed == nullptr && !sample.noFlood && !Flood(control, indications)) {
        failed = "the indication flood failed";
    }
    Reap(clients[0], failed == nullptr ? 0 : SIGKILL);
    // Gives the host time to let go of the last client before the third reading.
    sleep(2);
    sample.afterKib = sample.noFlood ? 0 : RssKib(host.pid);
    Reap(host, SIGTERM);
    // The next pass uses the same folder and opens the log for appending; with the old text left
    // in it, ControlSocket would find the address of the host that has just ended.
    unlink(log.c_str());
    unlink(socket.c_str());
    return failed;
}

KivBench::BaselineTable g_baseline;
// Kept outside the benchmark function because each repetition calls that function anew, and the
// order of the two hosts has to carry on from one to the next.
int g_baselineTurn = 0;

// The same pass over the baseline's kiv_host (scripts/bench --baseline), its rows beside the current ones.
void MeasureBaseline(const std::string &program, const std::string &dir, size_t queries, size_t indications)
{
    Sample sample;
    // A failure here drops the baseline rows with a note and leaves the result of the current host
    // as it is.
    const char *failed = MeasureHost(program, dir, queries, indications, true, sample);
    if (failed != nullptr) {
        KivBench::PrintNote(std::string("no baseline rows for kiv_host RSS: ") + failed + " with the kiv_host of " +
                            KivBench::BaselineName());
        g_baseline.Drop();
        return;
    }
    if (sample.noFlood) {
        KivBench::PrintNote("no baseline row for kiv_host RSS after the indications: the simulator of " +
                            KivBench::BaselineName() + " has no flood command");
    }
    // The row names are repeated letter for letter in AddCurrentToBaselineTable, so a change to
    // one has to be made in both. Dividing by 1024 turns 10240 KiB into 10.
    g_baseline.AddBaseline("kiv_host RSS idle, MB", static_cast<double>(sample.idleKib) / 1024);
    g_baseline.AddBaseline("kiv_host RSS with 32 clients connected, MB", static_cast<double>(sample.connectedKib) / 1024);
    if (!sample.noFlood) {
        g_baseline.AddBaseline("kiv_host RSS after 32 clients, queries, indications, MB",
                               static_cast<double>(sample.afterKib) / 1024);
    }
}

void AddCurrentToBaselineTable(const Sample &s)
{
    g_baseline.AddCurrent("kiv_host RSS idle, MB", static_cast<double>(s.idleKib) / 1024);
    g_baseline.AddCurrent("kiv_host RSS with 32 clients connected, MB", static_cast<double>(s.connectedKib) / 1024);
    g_baseline.AddCurrent("kiv_host RSS after 32 clients, queries, indications, MB",
                          static_cast<double>(s.afterKib) / 1024);
}

void BM_HostResidentMemory(benchmark::State &state)
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kiv_mem_bench_XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string dir = made;
    size_t queries = CountAsked("KIV_BENCH_QUERIES", 100000);
    size_t indications = CountAsked("KIV_BENCH_INDICATIONS", 1000000);
    // Static, so that the baseline host is looked for once and not in every repetition.
    static std::string baseline = KivBench::UsableBaselineHost({"--simulate", "--socket"});
    for (auto _ : state) {
        Sample sample;
        const char *failed = nullptr;
        // Both passes run inside this call, in either order. Only the current host's pass sets
        // failed, so trouble with the baseline never skips the benchmark.
        KivBench::Alternate(
            g_baselineTurn,
            [&] { failed = MeasureHost(KIV_HOST_PATH, dir, queries, indications, false, sample); },
            [&] {
                if (!baseline.empty()) {
                    MeasureBaseline(baseline, dir, queries, indications);
                }
            });
        if (failed != nullptr) {
            state.SkipWithError(failed);
            break;
        }
        if (!baseline.empty()) {
            AddCurrentToBaselineTable(sample);
        }
        // PrintMemoryFigures looks up three of these counters by the same names, and a renamed one
        // would silently lose its row.
        state.counters["idle_kib"] = static_cast<double>(sample.idleKib);
        state.counters["32_connected_kib"] = static_cast<double>(sample.connectedKib);
        state.counters["after_kib"] = static_cast<double>(sample.afterKib);
        state.counters["queries"] = static_cast<double>(queries);
        state.counters["indications"] = static_cast<double>(indications);
        // Queries whose confirmation did not come within 2 s (the host logs why).
        state.counters["cnf_missing"] = static_cast<double>(sample.missed);
    }
    // Succeeds because MeasureHost has removed the log and the socket; rmdir takes only an empty
    // folder.
    rmdir(dir.c_str());
}

// RSS in MB against its bound; the bound is the reference (ratio = figure / bound).
void PrintMemoryFigures(KivBench::RateReporter &reporter)
{
    struct Row {
        const char *counter;
        const char *label;
        double boundMb;
    };
    for (const Row &row : {Row {"idle_kib", "idle", 10.0}, Row {"after_kib", "after 32 clients, queries, indications", 12.0}}) {
        // Empty when the benchmark was filtered out or gave no values; the row is then left out.
        std::vector<double> mb = KivBench::Scaled(reporter.Values("BM_HostResidentMemory", row.counter), 1.0 / 1024);
        if (mb.empty()) {
            continue;
        }
        KivBench::Spread s = KivBench::SpreadOf(mb);
        char bound[32];
        snprintf(bound, sizeof(bound), "%.0f MB", row.boundMb);
        // The worst run decides, not the median: runs of 9.0, 9.2 and 10.1 MB miss a bound of 10
        // MB. The ratio column shows 9.0 MB as 0.90x.
        KivBench::PrintFigure(std::string("kiv_host RSS ") + row.label + ", MB (" + std::to_string(mb.size()) +
                                  " runs)",
                              KivBench::SpreadText(s, "%.1f"), bound,
                              KivBench::SpreadText(KivBench::SpreadOf(KivBench::Scaled(mb, 1.0 / row.boundMb)), "%.2fx"),
                              std::string("< ") + bound + ", every run", s.max < row.boundMb);
    }
    std::vector<double> connected = KivBench::Scaled(reporter.Values("BM_HostResidentMemory", "32_connected_kib"), 1.0 / 1024);
    if (!connected.empty()) {
        // Shown without a verdict, as no bound is set for the connected state.
        KivBench::PrintInfo("kiv_host RSS with 32 clients connected, MB (" + std::to_string(connected.size()) + " runs)",
                            KivBench::SpreadText(KivBench::SpreadOf(connected), "%.1f"), "-", "-");
    }
}
} // namespace

// Five passes: RSS moves with allocator and thread timing, so one pass is no figure.
BENCHMARK(BM_HostResidentMemory)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    // Checked before the benchmark library sees the arguments, because StartClients runs this same
    // program. The five are the program, --client, the socket, the number of queries and the mask
    // in decimal.
    if (argc == 5 && strcmp(argv[1], "--client") == 0) {
        return RunClient(argv[2], std::strtoul(argv[3], nullptr, 10),
                         static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    }
    KivPlatform::MuteLog();
    benchmark::Initialize(&argc, argv);
    // Keeps the counters of every repetition, which the figures need after the runs are over.
    KivBench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintMemoryFigures(reporter);
    g_baseline.Print("%.1f");
    benchmark::Shutdown();
    return 0;
}
