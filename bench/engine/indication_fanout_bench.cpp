// Indications from the kernel side to 1, 8 and 32 clients of kiv_host (raw and JSON), each
// indication flood sent by the simulator behind the host; latency from the record's slice
// counter stamp to its arrival in the client. Beside them, measured in the same run: the IPC
// round trip to the same host (deliveries are synchronous callbacks, so one indication per round
// trip bounds one client) and a fan-out of the same pack bytes over plain socket pairs, one
// synchronous exchange per client. Last: how long a client's 0x1000 waits during a flood of
// 5,000 indications a second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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

// Starts a fresh simulated host for a benchmark run, registers in-process callbacks as its
// clients, triggers floods over the simulator's control socket and blocks until the callbacks have
// counted what they expect. The callbacks run apart from the benchmark loop and meet it through a
// mutex-guarded counter, so a run resets the counters, sends the flood, waits, then collects
// latencies. Results leave as benchmark counters, which the reporter keeps by run name and counter
// name. The printing functions look them up by those same strings once the runs are over, so
// renaming a benchmark or a counter silently drops its row.
extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint64_t SLICE_TICKS_PER_SEC = 32764;
// The sum is 44, so a message must hold at least 52 bytes before the 8-byte stamp can be read.
constexpr size_t TS_OFFSET = 12 + 20 + 12; // pack head, ChrResOri head, record offset of timeStamp
// Counted per client: with 8 clients one iteration means 16,000 callbacks.
constexpr int FLOOD_PER_ITERATION = 2000;
const char *HEARTBEAT = "0x0000010400010001";   // filter 1: raw
const char *THROUGHPUT = "0x0000010400010002";  // filter 2: JSON once a mask-2 client registered

// Has to read the same clock the stamps are derived from, since the callback subtracts one from
// the other; a clock with another starting point would turn the latencies into meaningless
// offsets.
double SliceNowUs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Starts at the highest byte and shifts downwards, so bytes 01 02 followed by six zeros give
// 0x0201. There is no bounds check here: the caller must make sure that at + 8 does not pass the
// end of b.
uint64_t ReadLe64(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[at + i];
    }
    return v;
}

// Counts indications and version answers; keeps each indication's latency.
class CountingCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    // Messages that are too short or of another type are ignored but still answered with 0. The
    // size test comes first because it guards both the type bytes and the stamp read below.
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override
    {
        // Bytes 4 and 5 are the message type, low byte first: 06 10 is 0x1006.
        if (msg.size() >= TS_OFFSET + 8 && msg[4] == 0x06 && msg[5] == 0x10) {
            // Ticks to microseconds: 32764 ticks become 1,000,000 us. One tick is about 30.5 us,
            // so differences finer than that between single latencies mean nothing.
            double stampUs = static_cast<double>(ReadLe64(msg, TS_OFFSET)) * 1e6 / SLICE_TICKS_PER_SEC;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_latencyUs.push_back(SliceNowUs() - stampUs);
            ++m_inds;
            m_cv.notify_all();
        }
        return 0;
    }
    // Counts 0x1000 answers (bytes 00 10) for WaitVersions, under the same mutex and condition
    // variable as the indications; the waiters' predicates sort out which wake-up concerns them.
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override
    {
        if (msg.size() >= 6 && msg[4] == 0x00 && msg[5] == 0x10) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_versions;
            m_cv.notify_all();
        }
        return 0;
    }
    // Returns at once when the count was reached before the call, so an indication that arrives
    // between sending the flood and waiting is not lost. False means the time ran out.
    bool WaitInds(uint64_t n, int timeoutSec)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return m_inds >= n; });
    }
    bool WaitVersions(uint64_t n, int timeoutSec)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return m_versions >= n; });
    }
    // Moves the samples out instead of copying them, so a second call before new indications
    // arrive yields nothing.
    std::vector<double> TakeLatencies()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_latencyUs);
    }
    // Leaves m_versions alone: BM_VersionDuringFlood waits for a running total that must not go
    // back. Call it before a flood starts, or indications already counted would be wiped and the
    // wait would run into its timeout.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inds = 0;
        m_latencyUs.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_inds = 0;
    uint64_t m_versions = 0;
    std::vector<double> m_latencyUs;
};

// kiv_host --simulate as a process of its own; this process holds its clients.
struct Host {
    pid_t pid = -1;
    std::string dir;
    std::string control;
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> service;
    // Client id and callback in order of registration. The reference kept here lets the benchmarks
    // read a callback's counters, and the id is what the destructor unregisters.
    std::vector<std::pair<uint32_t, OHOS::sptr<CountingCallback>>> clients;

    // Spawns the host with its stderr in a log file and learns from that log when it is ready and
    // where its control socket is. On false the destructor still stops the process and removes the
    // directory, as pid and dir are set as soon as they are known.
    bool Start(const std::string &program = KIV_HOST_PATH)
    {
        char tmpl[] = "/tmp/kiv_ind_bench_XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr) {
            return false;
        }
        dir = made;
        std::string socket = dir + "/kiv.sock";
        std::string log = dir + "/host.log";
        std::vector<std::string> args = {program, "--simulate", "--socket", socket};
        pid = KivBench::Spawn(args, -1, log);
        if (pid < 0) {
            return false;
        }
        // Up to 200 polls 50 ms apart, so roughly 10 seconds. The log is read anew from the start
        // each time, and a Get that yields nothing is tried again on the next poll.
        for (int i = 0; i < 200 && (service == nullptr || control.empty()); ++i) {
            usleep(50000);
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            std::string s = text.str();
            size_t at = s.find("control socket ");
            // Both messages are needed: the first gives the path for Sim, the second tells that
            // the host has opened its simulated device. Connecting on the first alone could start
            // a measurement too early.
            if (at != std::string::npos && s.find("open chr success") != std::string::npos) {
                at += strlen("control socket ");
                // The path runs from behind the marker to the end of that line.
                control = s.substr(at, s.find('\n', at) - at);
                service = OHOS::HDI::Kiv::V1_0::IKivInterface::Get(socket);
            }
        }
        return service != nullptr && !control.empty();
    }
    // Needs a successful Start, since it uses service unchecked. An id of 0 counts as failure, and
    // clients registered before a failure stay in the list for the destructor to unregister.
    bool AddClients(int n, uint32_t mask)
    {
        for (int i = 0; i < n; ++i) {
            uint32_t id = service->GetClientId();
            OHOS::sptr<CountingCallback> cb = new CountingCallback();
            if (id == 0 || service->RegisterKivCallback(id, mask, cb) != 0) {
                return false;
            }
            clients.emplace_back(id, cb);
        }
        return true;
    }
    // True only when the command got through and the reply contains "ok":true spelled exactly so,
    // without a space after the colon. A refusal and a failed connection look the same to the
    // caller.
    bool Sim(const std::string &line)
    {
        std::string answer;
        std::string error;
        return KivModemSim::SendControlCommand(control, line, 30000, answer, error) &&
               answer.find("\"ok\":true") != std::string::npos;
    }
    // The order matters: clients unregister while the host still runs, the proxy is dropped next,
    // and only then is the process told to stop. waitpid reaps it before its files go, and rmdir
    // works only once the directory is empty.
    ~Host()
    {
        for (auto &c : clients) {
            (void)service->UnregisterKivCallback(c.first);
        }
        clients.clear();
        service = nullptr;
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (!dir.empty()) {
            unlink((dir + "/kiv.sock").c_str());
            unlink((dir + "/host.log").c_str());
            rmdir(dir.c_str());
        }
    }
};

// Sorts us in place, so the caller loses the order of arrival. With no samples the counters are
// not set at all, and a later lookup by name finds an empty list rather than a zero.
void Percentiles(benchmark::State &state, std::vector<double> &us, const char *p50, const char *p99,
                 double scale = 1.0)
{
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    // With 200 samples these pick index 100 and index 198; no interpolation between neighbours
    // takes place.
    state.counters[p50] = us[us.size() / 2] * scale;
    state.counters[p99] = us[std::min(us.size() - 1, us.size() * 99 / 100)] * scale;
}

// For HEARTBEAT, 2000 and 0 this gives
// {"cmd":"flood","count":2000,"rate":0,"keys":["0x0000010400010001"]}. The key is inserted without
// escaping, so it must not contain quotes or backslashes.
std::string FloodCommand(const char *key, int count, int rate)
{
    return std::string(R"({"cmd":"flood","count":)") + std::to_string(count) + R"(,"rate":)" + std::to_string(rate) +
           R"(,"keys":[")" + key + R"("]})";
}

// rate 0: as fast as the service takes them (throughput; latency then is the queue's); otherwise
// paced, so the latency is that of one delivery.
void IndicationFanout(benchmark::State &state, bool json, int rate = 0)
{
    auto n = static_cast<int>(state.range(0));
    Host host;
    // A mask-2 client turns the engine to per-message filters: the throughput message goes as JSON.
    if (!host.Start() || !host.AddClients(n, json ? 2 : 1)) {
        state.SkipWithError("kiv_host or its clients did not start");
        return;
    }
    std::vector<double> latencies;
    double total = 0;
    for (auto _ : state) {
        // Counters must be back at zero before the flood is sent; otherwise the previous
        // iteration's 2,000 would satisfy the wait immediately.
        for (auto &c : host.clients) {
            c.second->Reset();
        }
        auto t0 = Clock::now();
        if (!host.Sim(FloodCommand(json ? THROUGHPUT : HEARTBEAT, FLOOD_PER_ITERATION, rate))) {
            state.SkipWithError("flood refused");
            return;
        }
        // Waiting for the clients one after another still measures the slowest one: those that
        // finished earlier return at once.
        for (auto &c : host.clients) {
            if (!c.second->WaitInds(FLOOD_PER_ITERATION, 120)) {
                state.SkipWithError("indications missing");
                return;
            }
        }
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        total += took;
        // Collected after the time was taken, so copying the samples does not count. Samples of
        // the different clients are pooled, and the percentiles describe deliveries to any of
        // them.
        for (auto &c : host.clients) {
            auto l = c.second->TakeLatencies();
            latencies.insert(latencies.end(), l.begin(), l.end());
        }
    }
    // The rate is per client, not the sum over clients: 3 iterations of 2,000 taking 1.5 s in
    // total give 4,000 a second, whatever n is. That keeps it comparable with the socket
    // reference, which counts one full round as one.
    state.counters["ind_per_sec"] = total > 0 ? FLOOD_PER_ITERATION * static_cast<double>(state.iterations()) / total : 0;
    Percentiles(state, latencies, "p50_us", "p99_us");
}

void BM_IndicationsRaw(benchmark::State &state)
{
    IndicationFanout(state, false);
}

void BM_IndicationsJson(benchmark::State &state)
{
    IndicationFanout(state, true);
}

// 1,000 indications a second: well below what one client takes, so nothing queues.
void BM_IndicationsRawPaced1000(benchmark::State &state)
{
    IndicationFanout(state, false, 1000);
}

// The baseline's kiv_host (scripts/bench --baseline), or empty.
const std::string &BaselineHost()
{
    static std::string host = KivBench::UsableBaselineHost({"--simulate", "--socket"});
    return host;
}

// Reference: one IPC round trip (GetVersion) to the same kind of host; with range(0) 1, to the
// baseline's host (its repetitions interleaved with the current host's).
void BM_IpcRoundTripReference(benchmark::State &state)
{
    Host host;
    if (!host.Start(state.range(0) == 1 ? BaselineHost() : std::string(KIV_HOST_PATH))) {
        state.SkipWithError("kiv_host did not start");
        return;
    }
    std::vector<double> us;
    double total = 0;
    for (auto _ : state) {
        uint32_t major = 0;
        uint32_t minor = 0;
        auto t0 = Clock::now();
        if (host.service->GetVersion(major, minor) != 0) {
            state.SkipWithError("GetVersion failed");
            return;
        }
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        total += took;
        us.push_back(took * 1e6);
    }
    // Round trips per second, under the same counter name as the indication rates so that the two
    // can be divided: 50 us a trip gives 20,000.
    state.counters["ind_per_sec"] = total > 0 ? static_cast<double>(state.iterations()) / total : 0;
    Percentiles(state, us, "p50_us", "p99_us");
}

// Reference: the same 64 pack bytes to n readers over socket pairs, each acknowledged before the next.
void BM_SocketFanoutReference(benchmark::State &state)
{
    auto n = static_cast<int>(state.range(0));
    std::vector<std::array<int, 2>> pairs(n);
    std::vector<std::thread> readers;
    for (auto &p : pairs) {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole pack or one whole
        // acknowledgement and no framing is needed.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        p = {fds[0], fds[1]};
        // The descriptor is captured by value because fds ends with this loop pass while the
        // thread lives on. The reader leaves its loop when recv reports the shutdown or an error.
        readers.emplace_back([fd = fds[1]] {
            uint8_t buf[4096];
            uint8_t ack[36] = {0};
            while (recv(fd, buf, sizeof(buf), 0) > 0 && send(fd, ack, sizeof(ack), MSG_NOSIGNAL) > 0) {
            }
        });
    }
    std::vector<uint8_t> pack(64, 0x5A);
    uint8_t reply[64];
    std::vector<double> us;
    double total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (auto &p : pairs) {
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end
            // the whole benchmark process.
            if (send(p[0], pack.data(), pack.size(), MSG_NOSIGNAL) < 0 || recv(p[0], reply, sizeof(reply), 0) <= 0) {
                state.SkipWithError("fan-out failed");
                break;
            }
        }
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        total += took;
        us.push_back(took * 1e6);
    }
    state.counters["ind_per_sec"] = total > 0 ? static_cast<double>(state.iterations()) / total : 0;
    Percentiles(state, us, "p50_us", "p99_us");
    // Readers sit in a blocking recv, so the shutdown has to come before the joins or they would
    // never return. The descriptors are closed only after the joins, so no thread still uses a
    // number the system could hand out again.
    for (auto &p : pairs) {
        shutdown(p[0], SHUT_RDWR);
    }
    for (auto &t : readers) {
        t.join();
    }
    for (auto &p : pairs) {
        close(p[0]);
        close(p[1]);
    }
}

// A client's 0x1000 answered while 5,000 indications a second go to another client.
void BM_VersionDuringFlood(benchmark::State &state)
{
    Host host;
    if (!host.Start() || !host.AddClients(2, 1)) {
        state.SkipWithError("kiv_host or its clients did not start");
        return;
    }
    // The second client asks and the first is the one whose indications are waited for at the end
    // of an iteration.
    uint32_t asker = host.clients[1].first;
    CountingCallback &answers = *host.clients[1].second;
    // Bytes 4 and 5 carry 0x1000 low byte first, the same pair OnCtrlMsgRecv looks for in the
    // answer. The resize fills the message up to 24 bytes with zeros.
    std::vector<uint8_t> request = {0x9F, 0x9F, 0x9F, 0x9F, 0x00, 0x10, 0, 0, 12, 0, 0, 0};
    request.resize(24, 0);
    std::vector<double> ms;
    // Grows over the whole run in step with m_versions, so each wait asks for exactly one answer
    // more than the last. Resetting one without the other would break the pairing.
    uint64_t asked = 0;
    for (auto _ : state) {
        // 10,000 indications at 5,000 a second last about 2 s. The 150 requests below pause 10 ms
        // each, 1.5 s in total, which leaves about 3.3 ms per answer before the requests outlast
        // the flood. Change these numbers together.
        if (!host.Sim(FloodCommand(HEARTBEAT, 10000, 5000))) {
            state.SkipWithError("flood refused");
            return;
        }
        double took = 0;
        for (int i = 0; i < 150; ++i) {
            auto t0 = Clock::now();
            (void)host.service->SendKivMsg(asker, request, static_cast<uint32_t>(request.size()));
            if (!answers.WaitVersions(++asked, 10)) {
                state.SkipWithError("0x1000 not answered");
                return;
            }
            double one = std::chrono::duration<double>(Clock::now() - t0).count();
            // Sums only the waits, so the pauses between requests are not part of the iteration
            // time.
            took += one;
            ms.push_back(one * 1e3);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.SetIterationTime(took);
        (void)host.clients[0].second->WaitInds(10000, 60);
        host.clients[0].second->Reset();
    }
    Percentiles(state, ms, "p50_ms", "p99_ms");
}
} // namespace

// Only the current host is registered here; main adds Arg(1) when there is a usable baseline.
BENCHMARK(BM_IpcRoundTripReference)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_SocketFanoutReference)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
// A fixed count instead of a minimum time, as one iteration is already a flood of 2,000: three
// make 6,000 per client and repetition.
BENCHMARK(BM_IndicationsRaw)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndicationsJson)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// At 1,000 a second one flood takes about 2 s, so a single iteration is enough. This benchmark and
// the next show up in the console report only; no FIGURE row is built from them.
BENCHMARK(BM_IndicationsRawPaced1000)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VersionDuringFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

namespace {
// Takes rates per second and p99 in microseconds, and prints the latter in milliseconds: a p99 of
// 1500 reads 1.50 ms. Both appear as median with minimum and maximum over the repetitions.
std::string RateAndP99(const std::vector<double> &rates, const std::vector<double> &p99)
{
    return KivBench::SpreadText(KivBench::SpreadOf(rates), "%.0f") + " /s, p99 " +
           KivBench::SpreadText(KivBench::SpreadOf(KivBench::Scaled(p99, 1e-3)), "%.2f") + " ms";
}

// Indications/s to n clients beside the socket fan-out of the same count, run by run; raw to one
// client also beside one indication per IPC round trip.
void PrintFanoutFigures(KivBench::RateReporter &reporter)
{
    for (const char *kind : {"Raw", "Json"}) {
        for (int n : {1, 8, 32}) {
            std::string arg = "/" + std::to_string(n);
            // These references stay valid although later Values calls may add entries, because
            // std::map does not move its elements on insertion.
            const auto &rate = reporter.Values(std::string("BM_Indications") + kind + arg, "ind_per_sec");
            const auto &p99 = reporter.Values(std::string("BM_Indications") + kind + arg, "p99_us");
            const auto &refRate = reporter.Values("BM_SocketFanoutReference" + arg, "ind_per_sec");
            const auto &refP99 = reporter.Values("BM_SocketFanoutReference" + arg, "p99_us");
            // Happens when a benchmark was filtered out on the command line or failed in every
            // repetition; the row is left out instead of showing zeros.
            if (rate.empty() || refRate.empty()) {
                continue;
            }
            std::string name = std::string("indications/s ") + (kind[0] == 'R' ? "raw" : "JSON") + " to " +
                               std::to_string(n) + (n == 1 ? " client" : " clients") + " (" +
                               std::to_string(rate.size()) + " runs)";
            KivBench::PrintInfo(name, RateAndP99(rate, p99), "socket fan-out " + RateAndP99(refRate, refP99),
                                KivBench::SpreadText(KivBench::SpreadOf(KivBench::Ratios(rate, refRate)), "%.2fx"));
            const auto &ipc = reporter.Values("BM_IpcRoundTripReference/0", "ind_per_sec");
            const auto &ipcP99 = reporter.Values("BM_IpcRoundTripReference/0", "p99_us");
            // Only the raw, single-client case is held against a target: the median ratio must
            // reach 0.8, so 16,000 indications beside 20,000 round trips would just meet it.
            if (n == 1 && kind[0] == 'R' && !ipc.empty()) {
                KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(rate, ipc));
                KivBench::PrintFigure(name + " vs IPC round trips", RateAndP99(rate, p99),
                                      "IPC round trips " + RateAndP99(ipc, ipcP99),
                                      KivBench::SpreadText(ratio, "%.2fx"), ">= 0.8x", ratio.median >= 0.8);
            }
        }
    }
}
} // namespace

// The GetVersion round trip to the current host beside the baseline's, run by run; and whether
// the baseline's simulator can flood at all (the indication figures need it).
void PrintBaselineFigures(KivBench::RateReporter &reporter)
{
    if (BaselineHost().empty()) {
        return;
    }
    // The values are times, so a ratio below 1.00x means the current host is faster. No target is
    // set, hence the rows are informational.
    KivBench::BaselineTable table;
    for (const char *counter : {"p50_us", "p99_us"}) {
        std::string row = std::string("GetVersion round trip from this tree's client to kiv_host, ") + counter;
        for (double v : reporter.Values("BM_IpcRoundTripReference/0", counter)) {
            table.AddCurrent(row, v);
        }
        for (double v : reporter.Values("BM_IpcRoundTripReference/1", counter)) {
            table.AddBaseline(row, v);
        }
    }
    table.Print("%.1f");
    // A separate baseline host, started only to ask floodStatus; a refusal is read as the
    // simulator not knowing the flood commands.
    Host probe;
    if (probe.Start(BaselineHost()) && !probe.Sim(R"({"cmd":"floodStatus"})")) {
        KivBench::PrintNote("no baseline rows for indications/s: the simulator of " + KivBench::BaselineName() +
                            " has no flood command");
    } else {
        KivBench::PrintNote("no baseline rows for indications/s: this benchmark measures them on the current host only");
    }
}

int main(int argc, char **argv)
{
    KivPlatform::MuteLog();
    // Has to come before RunSpecifiedBenchmarks, which runs only what is registered by then. The
    // shared name with another argument yields the run name ending in /1 that PrintBaselineFigures
    // looks up.
    if (!BaselineHost().empty()) {
        benchmark::RegisterBenchmark("BM_IpcRoundTripReference", BM_IpcRoundTripReference)
            ->Arg(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(1.0);
    }
    // Five repetitions interleaved at random by default, so a busy machine skews figure and reference alike.
    std::vector<char *> args = KivBench::DefaultArgs(argc, argv, "5");
    int count = static_cast<int>(args.size());
    // Initialize removes the flags it recognises and lowers count accordingly, so it needs a
    // modifiable count and array rather than argc itself.
    benchmark::Initialize(&count, args.data());
    KivBench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both printers read what the reporter gathered, so they can only follow the runs.
    PrintFanoutFigures(reporter);
    PrintBaselineFigures(reporter);
    benchmark::Shutdown();
    // Left to the end because PrintBaselineFigures may still start a host and talk to it; by now
    // the Host objects, local to their functions, have been destroyed.
    OHOS::IpcShutdown();
    return 0;
}
