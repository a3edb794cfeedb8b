// AMC bytes per second from the port to one subscriber, in this process: a writer on the master
// of a raw pseudo-terminal (the port), the AMC channel and report thread reading the slave, the
// client layer, and one registered callback, either a local object or a callback proxy over the
// IPC socket (served by this process). Beside it, one IPC callback round trip carrying a pack of
// one read's bytes, measured in the same run right after each figure. Target: bytes/s >= 0.8 * bytesPerRead / roundTrip.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_figure.h"
#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"
#include "ipc_runtime.h"
#include "log_capture.h"
#include "tests/channels/amc_test_pty.h"
#include "v1_0/kiv_callback_proxy.h"
#include "v1_0/kiv_callback_stub.h"
#include "v1_0/kiv_client_msg.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;
using namespace ZeKivService;
using Clock = std::chrono::steady_clock;

namespace {
constexpr uint32_t CLIENT_ID = 77;
// Each iteration: this many writes of the write size, as fast as the port takes them (the
// master's writes block while the pty's buffer is full).
constexpr int WRITES_PER_ITERATION = 64;
constexpr double TARGET_SHARE = 0.8;

// Counts the AMC bytes and reports it receives; the reported length is the data length.
class CountingCallback : public IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        if (msgData.size() >= ZeKivService::ZE_MSG_HEAD_LEN && ReadLe16(msgData.data() + 4) == MSG_ID_AMC) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes += msgLen;
            ++m_reports;
        }
        m_cv.notify_all();
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &, uint32_t) override { return 0; }
    bool WaitBytes(uint64_t want)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_bytes >= want; });
    }
    void Totals(uint64_t &bytes, uint64_t &reports)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes = m_bytes;
        reports = m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_bytes = 0;
    uint64_t m_reports = 0;
};

std::string MakeDir()
{
    char tmpl[] = "/tmp/kiv_amc_bench_XXXXXX";
    const char *made = mkdtemp(tmpl);
    return made != nullptr ? made : "";
}

// A callback object served on an IPC socket of this process, and the proxy that reaches it.
struct RemoteCallback {
    std::string dir = MakeDir();
    IpcServer server;
    sptr<CountingCallback> impl = new CountingCallback();
    sptr<IKivCallback> proxy;

    bool Start()
    {
        sptr<IRemoteObject> stub(new KivCallbackStub(impl));
        if (dir.empty() || !server.Start(dir + "/cb.sock", [stub](uint32_t code, MessageParcel &data,
                                                                  MessageParcel &reply, MessageOption &option) {
                return stub->SendRequest(code, data, reply, option);
            })) {
            return false;
        }
        sptr<IRemoteObject> remote = IpcClient::Connect(dir + "/cb.sock");
        if (remote != nullptr) {
            proxy = new KivCallbackProxy(remote);
        }
        return proxy != nullptr;
    }
    ~RemoteCallback()
    {
        proxy = nullptr;
        server.Stop();
        IpcShutdown();
        rmdir(dir.c_str());
    }
};

struct AmcFigure {
    double bytesPerSec = 0;
    double bytesPerRead = 0;
    double roundTripSec = 0; // measured right after, with a pack of one read's bytes
};
std::map<std::pair<int, bool>, AmcFigure> g_amc;   // (write size, over IPC) -> figure

// Mean of IPC callback round trips carrying an AMC pack of dataBytes, for about seconds.
double MeasureRoundTrip(RemoteCallback &remote, size_t dataBytes, double seconds)
{
    std::vector<uint8_t> pack(ZE_MSG_HEAD_LEN + dataBytes, 0x5A);
    WriteLe16(pack.data() + 4, static_cast<uint16_t>(MSG_ID_AMC));
    uint64_t calls = 0;
    auto begin = Clock::now();
    double took = 0;
    while (took < seconds) {
        if (remote.proxy->OnCtrlMsgRecv(pack, static_cast<uint32_t>(dataBytes)) != 0) {
            return 0;
        }
        ++calls;
        took = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    return took / static_cast<double>(calls);
}

void BM_AmcPortToSubscriber(benchmark::State &state)
{
    KivPlatform::MuteLog();
    const int writeSize = static_cast<int>(state.range(0));
    const bool overIpc = state.range(1) != 0;
    std::string dir = MakeDir();
    setenv("KIV_SYSROOT", dir.c_str(), 1);
    {
        KivAmcTest::AmcPty pty(dir);
        RemoteCallback remote;
        sptr<CountingCallback> local = new CountingCallback();
        CountingCallback *counter = overIpc ? remote.impl.GetRefPtr() : local.GetRefPtr();
        auto &clients = ZeKivService::KivServiceManager::GetInstance();
        ZeKivService::KivServer::GetInstance().SetClientSink(&clients);
        if (!pty.Ok() || (overIpc && !remote.Start())) {
            state.SkipWithError("port or IPC callback not set up");
            return;
        }
        sptr<IKivCallback> callback = overIpc ? remote.proxy : sptr<IKivCallback>(local);
        if (!clients.AddClient(CLIENT_ID, ZE_FUNC_FILTER_AMC, callback, nullptr)) {
            state.SkipWithError("AMC subscriber not registered");
            return;
        }
        std::vector<uint8_t> chunk(static_cast<size_t>(writeSize), 0x5A);
        uint64_t sent = 0;
        auto begin = Clock::now();
        for (auto _ : state) {
            auto t0 = Clock::now();
            for (int i = 0; i < WRITES_PER_ITERATION; ++i) {
                if (!pty.Write(chunk)) {
                    state.SkipWithError("port write failed");
                    break;
                }
            }
            sent += static_cast<uint64_t>(WRITES_PER_ITERATION) * chunk.size();
            if (!counter->WaitBytes(sent)) {
                state.SkipWithError("subscriber did not receive every byte");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        uint64_t bytes = 0;
        uint64_t reports = 0;
        counter->Totals(bytes, reports);
        (void)clients.DeleteClient(CLIENT_ID, false);
        ZeKivService::KivServer::GetInstance().SetClientSink(nullptr);
        AmcFigure figure {seconds > 0 ? static_cast<double>(bytes) / seconds : 0,
                          reports > 0 ? static_cast<double>(bytes) / static_cast<double>(reports) : 0, 0};
        // The reference in the same run and moment: the same machine load, one read's bytes.
        RemoteCallback reference;
        if (reference.Start()) {
            figure.roundTripSec = MeasureRoundTrip(reference, static_cast<size_t>(figure.bytesPerRead + 0.5), 0.5);
        }
        g_amc[{writeSize, overIpc}] = figure;
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.counters["bytes_per_read"] = figure.bytesPerRead;
        state.counters["reads"] = static_cast<double>(reports);
        state.counters["round_trip_us"] = figure.roundTripSec * 1e6;
        state.counters["amc_bytes_per_sec"] = figure.bytesPerSec;
    }
    unsetenv("KIV_SYSROOT");
    rmdir((dir + "/dev").c_str());
    rmdir(dir.c_str());
}

// One OnCtrlMsgRecv over the IPC socket carrying an AMC pack of the given data size, answered
// (the table of round trips by size; the summary uses the paired measurement above).
void BM_IpcCallbackRoundTrip(benchmark::State &state)
{
    KivPlatform::MuteLog();
    const size_t dataBytes = static_cast<size_t>(state.range(0));
    RemoteCallback remote;
    if (!remote.Start()) {
        state.SkipWithError("IPC callback not set up");
        return;
    }
    std::vector<uint8_t> pack(ZeKivService::ZE_MSG_HEAD_LEN + dataBytes, 0x5A);
    WriteLe16(pack.data() + 4, static_cast<uint16_t>(MSG_ID_AMC));
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (remote.proxy->OnCtrlMsgRecv(pack, static_cast<uint32_t>(dataBytes)) != 0) {
            state.SkipWithError("callback failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}

void PrintSummary()
{
    printf("\nAMC port -> one subscriber, writer unpaced (%d blocking writes per iteration), reads of up to %u "
           "bytes\n", WRITES_PER_ITERATION, ZeKivService::AMC_READ_MAX);
    printf("%-10s %-10s %14s %12s %16s %16s %8s %s\n", "write", "callback", "bytes/s", "bytes/read",
           "round trip (us)", "target bytes/s", "ratio", "met");
    for (const auto &entry : g_amc) {
        const AmcFigure &f = entry.second;
        double rtt = f.roundTripSec;
        double reference = rtt > 0 ? f.bytesPerRead / rtt : 0;
        double target = TARGET_SHARE * reference;
        printf("%-10d %-10s %14.0f %12.0f %16.1f %16.0f %8.2f %s\n", entry.first.first,
               entry.first.second ? "ipc" : "local", f.bytesPerSec, f.bytesPerRead, rtt * 1e6, target,
               reference > 0 ? f.bytesPerSec / reference : 0, f.bytesPerSec >= target ? "yes" : "no");
    }
    printf("reference: one IPC callback round trip with a pack of one read's bytes, measured right after each run "
           "(0.5 s); ratio = bytes/s / (bytesPerRead / roundTrip), target ratio %.2f\n", TARGET_SHARE);
}

// One row per write size and callback: MB/s beside one read's bytes per IPC round trip, run by
// run (the repetitions the reporter kept; the table above shows the last of each).
void PrintFigures(KivBench::RateReporter &reporter)
{
    for (const auto &entry : g_amc) {
        std::string run = "BM_AmcPortToSubscriber/write:" + std::to_string(entry.first.first) +
                          "/ipc:" + (entry.first.second ? "1" : "0");
        const auto &bytesPerSec = reporter.Values(run, "amc_bytes_per_sec");
        const auto &bytesPerRead = reporter.Values(run, "bytes_per_read");
        const auto &roundTripUs = reporter.Values(run, "round_trip_us");
        std::vector<double> rates = KivBench::Scaled(bytesPerSec, 1e-6);
        std::vector<double> references;
        for (size_t i = 0; i < bytesPerRead.size() && i < roundTripUs.size(); ++i) {
            references.push_back(roundTripUs[i] > 0 ? bytesPerRead[i] / roundTripUs[i] : 0); // bytes/us = MB/s
        }
        if (rates.empty() || references.empty()) {
            continue;
        }
        KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(rates, references));
        char target[32];
        snprintf(target, sizeof(target), ">= %.1fx", TARGET_SHARE);
        KivBench::PrintFigure("AMC MB/s, " + std::to_string(entry.first.first) + " B writes, " +
                                  (entry.first.second ? "IPC" : "local") + " callback (" +
                                  std::to_string(rates.size()) + " runs)",
                              KivBench::SpreadText(KivBench::SpreadOf(rates), "%.2f"),
                              "bytes-per-read / round trip " +
                                  KivBench::SpreadText(KivBench::SpreadOf(references), "%.2f"),
                              KivBench::SpreadText(ratio, "%.2fx"), target, ratio.median >= TARGET_SHARE);
    }
}
} // namespace

BENCHMARK(BM_AmcPortToSubscriber)
    ->ArgsProduct({{64, 1024, 4096}, {0, 1}})
    ->ArgNames({"write", "ipc"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_IpcCallbackRoundTrip)
    ->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)
    ->ArgName("data")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

int main(int argc, char **argv)
{
    KivPlatform::MuteLog();
    // Five repetitions interleaved at random by default, so a busy machine skews figure and reference alike.
    std::vector<char *> args = KivBench::DefaultArgs(argc, argv, "5");
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    KivBench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintSummary();
    PrintFigures(reporter);
    return 0;
}
