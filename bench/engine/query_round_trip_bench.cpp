// One-flag query round trip: local client -> client layer -> engine -> netlink channel ->
// in-process modem simulator -> engine -> client, JSON form; beside the 1 ms pause that the
// channel keeps after every send, measured in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/kiv_manager.h"
#include "log_capture.h"
#include "modem_simulator.h"
#include "tests/engine/engine_client_util.h"
#include "tests/engine/engine_sysroot_util.h"

using namespace KivEngineTest;
using Clock = std::chrono::steady_clock;

namespace {
struct Service {
    std::unique_ptr<Sysroot> root;
    KivModemSim::ModemSimulator sim;
    bool up = false;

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
        setenv("KIV_GENL_EMULATOR", sim.GetEmulatorPath().c_str(), 1);
        up = ZeKivService::KivManager::GetInstance().StartWork();
    }
};

Service &GetService()
{
    static Service service;
    return service;
}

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
    payload.resize(20, 0);
    Append(payload, FlagBytes(0x101, 0, 1));
    std::vector<double> us;
    size_t done = 0;
    auto begin = Clock::now();
    for (auto _ : state) {
        auto t0 = Clock::now();
        client.Request(0x1003, payload);
        if (!client.Callback().WaitFor(0x1005, ++done)) {
            state.SkipWithError("no answer");
            return;
        }
        auto t1 = Clock::now();
        double took = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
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
        usleep(1000);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
    }
    ReportPercentiles(state, us, std::chrono::duration<double>(Clock::now() - begin).count());
}
} // namespace

BENCHMARK(BM_ChannelSendPause)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_QueryRoundTripJson)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryRoundTripRaw)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZeKivService::KivManager::GetInstance().StopWork();
    GetService().sim.Stop();
    return 0;
}
