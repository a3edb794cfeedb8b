// GetVersion round trips through proxy, socket, IPC threads and stub, beside the floor: two
// threads ping-ponging the same bytes over socketpair(AF_UNIX, SOCK_SEQPACKET). The service runs
// in a process of its own. Argument 1 pins: the client side (this process) to one CPU, the
// service side (the service process, the echo thread) to another; argument 0 leaves placement
// to the scheduler.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_figure.h"
#include "ipc_runtime.h"
#include "log_capture.h"
#include "v1_0/kiv_interface_proxy.h"
#include "v1_0/kiv_interface_stub.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
// Answers GetVersion with constants and does no other work, so a round trip times the call path
// rather than service logic. The remaining overrides exist only because the interface demands
// them; this benchmark calls none of them.
struct VersionOnly : public IKivInterface {
    uint32_t GetClientId() override { return 1; }
    int32_t RegisterKivCallback(uint32_t, uint32_t, const sptr<IKivCallback> &) override { return 0; }
    int32_t UnregisterKivCallback(uint32_t) override { return 0; }
    int32_t SendKivMsg(uint32_t, const std::vector<uint8_t> &, uint32_t) override { return 0; }
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override
    {
        majorVer = 1;
        // 65536 needs 17 bits, so a reply cut to 16 bits would arrive as 0 and fail the client's
        // check.
        minorVer = 65536;
        return 0;
    }
};

// Request and reply sizes of a GetVersion call on the wire (head, object table, token / values).
constexpr size_t kRequestBytes = 24 + 4 + 4 + 31 * 2;
// The sums come to 94 bytes for the request and 36 for the reply.
constexpr size_t kReplyBytes = 24 + 4 + 8;

// Sorts the samples in place, so their time order is lost. With 1000 samples p50 is index 500 and
// p99 index 990; a single sample serves as both. An empty run sets no counters.
void Percentiles(benchmark::State &state, std::vector<double> &samples)
{
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// The last two CPUs this process may use: client side, service side.
// $KIV_BENCH_CPUS ("client,service") chooses them instead.
bool PinCpus(int &client, int &service)
{
    // The variable counts only if both numbers parse, and it is not compared with the affinity
    // mask. A partial value such as "3" may already have written client, so the outputs mean
    // something only when the result is true.
    const char *chosen = getenv("KIV_BENCH_CPUS");
    if (chosen != nullptr && sscanf(chosen, "%d,%d", &client, &service) == 2) {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return false;
    }
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) {
            cpus.push_back(i);
        }
    }
    // One CPU cannot hold two separate sides, so the caller runs unpinned instead.
    if (cpus.size() < 2) {
        return false;
    }
    // With CPUs 0 to 7 allowed, the client gets 6 and the service 7.
    client = cpus[cpus.size() - 2];
    service = cpus[cpus.size() - 1];
    return true;
}

// A tid of 0 means the calling thread. Threads it creates afterwards inherit the mask, so a side
// has to be pinned before it starts its workers.
void PinTo(int cpu, pid_t tid = 0)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(tid, sizeof(set), &set);
}

// Pins the calling thread for the benchmark and restores its placement afterwards.
struct Placement {
    bool pinned = false;
    int client = -1;
    int service = -1;
    cpu_set_t saved;
    explicit Placement(bool pin)
    {
        // The mask must be saved before PinTo narrows it, because the destructor puts this copy
        // back.
        sched_getaffinity(0, sizeof(saved), &saved);
        // Stays false when pinning was asked for but no CPU pair was found, so callers test this
        // field and not the benchmark argument.
        pinned = pin && PinCpus(client, service);
        if (pinned) {
            PinTo(client);
        }
    }
    // Without the restore, the next search for a CPU pair through the affinity mask would see a
    // single CPU and fail.
    ~Placement() { sched_setaffinity(0, sizeof(saved), &saved); }
};

// The service in a child process; it stops when the write end of the pipe closes.
struct ServiceProcess {
    pid_t pid = -1;
    int pipeFd = -1;
    std::string dir;
    bool Start(const std::string &path, int cpu)
    {
        dir = path.substr(0, path.rfind('/'));
        int ready[2];
        int stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or its read on the stop pipe
            // would never see end of file.
            close(stop[1]);
            // fork hands down the client's mask, so a pinned service first has to move to its own
            // CPU.
            if (cpu >= 0) {
                PinTo(cpu);
            }
            RunService(path, ready[1], stop[0]);
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the parent.
            _exit(0);
        }
        // With the parent's write end closed, a child that exits without reporting makes the read
        // below return 0 instead of blocking.
        close(ready[1]);
        close(stop[0]);
        pipeFd = stop[1];
        char byte = 0;
        // Blocks until the child reports that its server is up. A failed fork (pid -1) skips the
        // read.
        bool up = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return up;
    }
    static void RunService(const std::string &path, int readyFd, int stopFd)
    {
        KivPlatform::MuteLog();
        sptr<IKivInterface> impl(new VersionOnly());
        sptr<IRemoteObject> stub(new KivInterfaceStub(impl));
        IpcServer server;
        // Returning here ends the child with no ready byte written, which Start reports as false.
        if (!server.Start(path, [stub](uint32_t code, MessageParcel &data, MessageParcel &reply,
                                       MessageOption &option) { return stub->SendRequest(code, data, reply, option); })) {
            return;
        }
        char byte = 1;
        // After reporting, the child sleeps in read until the parent closes the stop pipe; only
        // then does it shut the server down.
        if (write(readyFd, &byte, 1) == 1) {
            (void)read(stopFd, &byte, 1);
        }
        server.Stop();
        IpcShutdown();
    }
    ~ServiceProcess()
    {
        // Closing the pipe has to come before waitpid, since it is what lets the child leave its
        // read; the other way round both would wait forever.
        if (pipeFd >= 0) {
            close(pipeFd);
        }
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        // rmdir removes only an empty directory, so it comes after the child has gone.
        if (!dir.empty()) {
            rmdir(dir.c_str());
        }
    }
};

void BM_GetVersionRoundTrip(benchmark::State &state)
{
    KivPlatform::MuteLog();
    // Declared before the service so that it is destroyed after it: the original mask returns once
    // the child has been reaped.
    Placement placement(state.range(0) != 0);
    std::string dir = "/tmp/kiv_ipc_bench_" + std::to_string(getpid());
    std::string path = dir + "/kiv.sock";
    ServiceProcess service;
    if (!service.Start(path, placement.pinned ? placement.service : -1)) {
        state.SkipWithError("service did not start");
        return;
    }
    sptr<IKivInterface> proxy = IKivInterface::Get(path);
    if (proxy == nullptr) {
        state.SkipWithError("no proxy");
        return;
    }
    std::vector<double> samples;
    // Room for 1,048,576 samples, so the vector does not reallocate in the loop until a run
    // exceeds that.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        uint32_t major = 0;
        uint32_t minor = 0;
        if (proxy->GetVersion(major, minor) != 0 || minor != 65536) {
            state.SkipWithError("GetVersion failed");
            break;
        }
        // The clock is read before push_back runs, so storing a sample is not part of that sample,
        // though it does count in the loop's own time.
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    Percentiles(state, samples);
    // The client side is torn down while the service still runs; the service's destructor stops
    // the child when this function returns.
    proxy = nullptr;
    IpcShutdown();
    // Records the placement actually in force, which can be 0 in a pinned:1 run.
    state.counters["pinned"] = placement.pinned ? 1 : 0;
}

void BM_SocketpairPingPongReference(benchmark::State &state)
{
    Placement placement(state.range(0) != 0);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // The new thread inherits the client's mask, so it pins itself to the service CPU before
    // echoing.
    std::thread echo([fd = fds[1], cpu = placement.pinned ? placement.service : -1] {
        if (cpu >= 0) {
            PinTo(cpu);
        }
        std::vector<uint8_t> buf(4096);
        for (;;) {
            ssize_t got = recv(fd, buf.data(), buf.size(), 0);
            // SOCK_SEQPACKET keeps message boundaries, so one recv takes a whole request. The
            // answer is 36 bytes whatever arrived, matching a GetVersion reply. MSG_NOSIGNAL turns
            // a closed peer into an error instead of SIGPIPE.
            if (got <= 0 || send(fd, buf.data(), kReplyBytes, MSG_NOSIGNAL) < 0) {
                return;
            }
        }
    });
    std::vector<uint8_t> request(kRequestBytes, 0x5A);
    std::vector<uint8_t> reply(4096);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (send(fds[0], request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
            recv(fds[0], reply.data(), reply.size(), 0) <= 0) {
            state.SkipWithError("ping-pong failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    Percentiles(state, samples);
    // The shutdown makes the echo thread's recv return 0; without it join would never return. The
    // descriptors are closed only after the join, when the thread no longer uses them.
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    state.counters["pinned"] = placement.pinned ? 1 : 0;
}
} // namespace

// Real time is used because much of each round trip passes in another thread or process, which the
// calling thread's CPU time would miss. The argument name yields the "/pinned:N" suffix looked up
// by PrintIpcFigures.
BENCHMARK(BM_SocketpairPingPongReference)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetVersionRoundTrip)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

namespace {
// p50 and p99 of GetVersion beside the ping-pong's, run by run, for the pinned:<arg> runs.
void PrintIpcFigures(KivBench::RateReporter &reporter, int pinnedArg, const std::string &placement)
{
    std::string arg = "/pinned:" + std::to_string(pinnedArg);
    struct Row {
        const char *counter;
        const char *label;
        double target;
    };
    for (const Row &row : {Row {"p50_us", "p50", 1.5}, Row {"p99_us", "p99", 3.0}}) {
        const auto &ipc = reporter.Values("BM_GetVersionRoundTrip" + arg, row.counter);
        const auto &ref = reporter.Values("BM_SocketpairPingPongReference" + arg, row.counter);
        // A side without values, such as a benchmark filtered out on the command line, drops the
        // row.
        if (ipc.empty() || ref.empty()) {
            continue;
        }
        // The median ratio decides the verdict: 1.4x meets the p50 target of 1.5, 1.6x does not.
        KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(ipc, ref));
        char target[32];
        snprintf(target, sizeof(target), "<= %.1fx", row.target);
        KivBench::PrintFigureAt(placement,
                                std::string("IPC GetVersion round trip ") + row.label + ", us (" +
                                    std::to_string(ipc.size()) + " runs)",
                                KivBench::SpreadText(KivBench::SpreadOf(ipc), "%.1f"),
                                "socketpair ping-pong " + KivBench::SpreadText(KivBench::SpreadOf(ref), "%.1f"),
                                KivBench::SpreadText(ratio, "%.2fx"), target, ratio.median <= row.target);
    }
}
} // namespace

int main(int argc, char **argv)
{
    // Five repetitions interleaved at random by default, so a busy machine skews figure and reference alike.
    std::vector<char *> args = KivBench::DefaultArgs(argc, argv, "5");
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    KivBench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Under scripts/bench each run shows the figures of its own placement: the pinned run (it sets
    // $KIV_BENCH_CPUS) those of pinned:1, the unpinned run those of pinned:0. Alone, both.
    bool scripted = getenv("KIV_BENCH_PLACEMENT") != nullptr;
    bool pinnedRun = getenv("KIV_BENCH_CPUS") != nullptr;
    if (!scripted || !pinnedRun) {
        PrintIpcFigures(reporter, 0, scripted ? KivBench::Placement() : "unpinned");
    }
    int client = -1;
    int service = -1;
    // PinCpus runs again only to name the CPUs in the label. Where it finds no pair, the pinned
    // figures are left out, as those runs were not pinned.
    if ((!scripted || pinnedRun) && PinCpus(client, service)) {
        PrintIpcFigures(reporter, 1,
                        scripted ? KivBench::Placement()
                                 : "pinned (CPU " + std::to_string(client) + ", CPU " + std::to_string(service) + ")");
    }
    benchmark::Shutdown();
    return 0;
}
