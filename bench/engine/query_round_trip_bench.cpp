// One-flag query round trip, JSON form: a client of kiv_host over its socket (client -> IPC ->
// service -> simulator -> service -> IPC -> client), and a local client of the service in this
// process; beside the 1 ms pause that the channel keeps after every send, measured in the same run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/kiv_manager.h"
#include "bench_process.h"
#include "log_capture.h"
#include "modem_simulator.h"
#include "tests/engine/engine_client_util.h"
#include "tests/engine/engine_sysroot_util.h"
#include "ipc_runtime.h"
#include "v1_0/ikiv_interface.h"

// Times queries one at a time over two paths: QueryRoundTrip uses a client inside this process
// against the service that GetService starts once, while BM_QueryRoundTripIpcJson talks to a host
// process owned by a RemoteHost. In both, the next query goes out only after the confirmation of
// the one before. Each time goes to the benchmark library in seconds as manual time and to
// ReportPercentiles in microseconds. After the benchmarks, main stops the service before the
// simulator behind it.
extern char **environ;

using namespace KivEngineTest;
using Clock = std::chrono::steady_clock;

namespace {
struct Service {
    std::unique_ptr<Sysroot> root;
    KivModemSim::ModemSimulator sim;
    bool up = false;

    // Brings things up in the order they depend on each other: the sysroot, the simulator that is
    // given its folder, then the service. Any failure leaves up false, which QueryRoundTrip turns
    // into a skipped benchmark.
    Service()
    {
        KivPlatform::MuteLog();
        root = std::make_unique<Sysroot>(true, true);
        KivModemSim::SimConfig config;
        config.sysroot = root->Dir();
        config.scenarioPath = std::string(KIV_EXAMPLES_DIR) + "/scenario.json";
        config.controlPath = "-";
        config.amc = false;
        std::string error;
        if (!root->DbOk() || !sim.Start(config, error)) {
            return;
        }
        // The path is asked for only after the simulator has started, and is in the environment
        // before StartWork runs.
        setenv("KIV_GENL_EMULATOR", sim.GetEmulatorPath().c_str(), 1);
        up = ZeKivService::KivManager::GetInstance().StartWork();
    }
};

Service &GetService()
{
    // Built on the first call and kept until exit, because the library may call a benchmark
    // function several times while it looks for an iteration count that fills the minimum time.
    static Service service;
    return service;
}

// Sorts the caller's samples in place and picks by index: of 1000 samples, p50 is number 500 and
// p99 number 990, counted from 0. The rate divides by the wall time of the whole loop, so it also
// includes the work between queries.
void ReportPercentiles(benchmark::State &state, std::vector<double> &us, double totalSec)
{
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["per_sec"] = totalSec > 0 ? static_cast<double>(us.size()) / totalSec : 0;
}

void QueryRoundTrip(benchmark::State &state, uint32_t format)
{
    Service &service = GetService();
    if (!service.up) {
        state.SkipWithError("service did not start");
        return;
    }
    ScopedClient client(1, 1);
    client.SetDataFormat(format);
    Bytes payload = KitFlagBytes(1);
    // Zeros fill the payload from the 8 flag bytes up to offset 20, where the queried flag starts.
    payload.resize(20, 0);
    Append(payload, FlagBytes(0x101, 0, 1));
    std::vector<double> us;
    size_t done = 0;
    auto begin = Clock::now();
    for (auto _ : state) {
        auto t0 = Clock::now();
        client.Request(0x1003, payload);
        // Waits for the done-th confirmation since the last Clear, so done has to go up by one for
        // each request.
        if (!client.Callback().WaitFor(0x1005, ++done)) {
            state.SkipWithError("no answer");
            return;
        }
        auto t1 = Clock::now();
        double took = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
        // Clears the kept messages every 256 answers so that they don't pile up. The count
        // restarts with them, or the next wait would ask for a 257th message. This falls after t1
        // and so outside the measured time.
        if (done % 256 == 0) {
            client.Callback().Clear();
            done = 0;
        }
    }
    ReportPercentiles(state, us, std::chrono::duration<double>(Clock::now() - begin).count());
}

void BM_QueryRoundTripJson(benchmark::State &state)
{
    QueryRoundTrip(state, 2);
}

// kiv_host --simulate as a process of its own, and this process as its client.
struct RemoteHost {
    pid_t pid = -1;
    std::string dir;
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> service;
    OHOS::sptr<LocalCallback> callback;
    uint32_t clientId = 0;

    // Returns false at the first step that fails; the destructor checks each field and so undoes
    // just the steps that were reached.
    bool Start()
    {
        char tmpl[] = "/tmp/kiv_bench_XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr) {
            return false;
        }
        dir = made;
        std::string socket = dir + "/kiv.sock";
        std::string log = dir + "/host.log";
        std::vector<std::string> args = {KIV_HOST_PATH, "--simulate", "--socket", socket};
        pid = KivBench::Spawn(args, -1, log);
        if (pid < 0) {
            return false;
        }
        // Up to 200 tries 50 ms apart, about 10 seconds. The socket file can exist before the host
        // accepts a connection, so a null result is simply tried again.
        for (int i = 0; i < 200 && service == nullptr; ++i) {
            usleep(50000);
            if (access(socket.c_str(), F_OK) == 0) {
                service = OHOS::HDI::Kiv::V1_0::IKivInterface::Get(socket);
            }
        }
        if (service == nullptr) {
            return false;
        }
        clientId = service->GetClientId();
        callback = new LocalCallback();
        return clientId != 0 && service->RegisterKivCallback(clientId, 1, callback) == 0;
    }
    void Send(const Bytes &msg) { (void)service->SendKivMsg(clientId, msg, static_cast<uint32_t>(msg.size())); }
    ~RemoteHost()
    {
        // Unregistering comes first because the call needs a live host; the proxy is released
        // before the IPC runtime shuts down, and only then is the host stopped.
        if (service != nullptr && clientId != 0) {
            (void)service->UnregisterKivCallback(clientId);
        }
        service = nullptr;
        OHOS::IpcShutdown();
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            // Waits for the host to end before its files go, since rmdir removes only an empty
            // folder.
            waitpid(pid, &status, 0);
        }
        if (!dir.empty()) {
            unlink((dir + "/kiv.sock").c_str());
            unlink((dir + "/host.log").c_str());
            rmdir(dir.c_str());
        }
    }
};

void BM_QueryRoundTripIpcJson(benchmark::State &state)
{
    RemoteHost host;
    if (!host.Start()) {
        state.SkipWithError("kiv_host did not start");
        return;
    }
    Bytes format = KitFlagBytes(0);
    PutU32(format, 2);
    host.Send(ClientMsg(0x1001, format));
    Bytes payload = KitFlagBytes(1);
    payload.resize(20, 0);
    Append(payload, FlagBytes(0x101, 0, 1));
    // Built once before the loop, so that putting the message together is not part of the measured
    // time.
    Bytes query = ClientMsg(0x1003, payload);
    std::vector<double> us;
    size_t done = 0;
    auto begin = Clock::now();
    for (auto _ : state) {
        auto t0 = Clock::now();
        host.Send(query);
        if (!host.callback->WaitFor(0x1005, ++done)) {
            state.SkipWithError("no answer");
            return;
        }
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
        if (done % 256 == 0) {
            host.callback->Clear();
            done = 0;
        }
    }
    ReportPercentiles(state, us, std::chrono::duration<double>(Clock::now() - begin).count());
}

void BM_QueryRoundTripRaw(benchmark::State &state)
{
    QueryRoundTrip(state, 0);
}

// Reference: the pause the channel keeps after each kernel send.
void BM_ChannelSendPause(benchmark::State &state)
{
    std::vector<double> us;
    auto begin = Clock::now();
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Sleeps for at least 1000 us; what p50 shows above that is timer and scheduling delay,
        // which a pause made this way has as well.
        usleep(1000);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
    }
    ReportPercentiles(state, us, std::chrono::duration<double>(Clock::now() - begin).count());
}
} // namespace

// With manual time the minimum is reached by the times given to SetIterationTime, not by the wall
// time of the loop.
BENCHMARK(BM_ChannelSendPause)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_QueryRoundTripIpcJson)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryRoundTripJson)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryRoundTripRaw)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    KivPlatform::MuteLog();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZeKivService::KivManager::GetInstance().StopWork();
    GetService().sim.Stop();
    return 0;
}
