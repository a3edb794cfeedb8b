// GetVersion round trips through proxy, socket, IPC threads and stub, beside the floor: two
// threads ping-ponging the same bytes over socketpair(AF_UNIX, SOCK_SEQPACKET).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc_runtime.h"
#include "log_capture.h"
#include "v1_0/kiv_interface_proxy.h"
#include "v1_0/kiv_interface_stub.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
struct VersionOnly : public IKivInterface {
    uint32_t GetClientId() override { return 1; }
    int32_t RegisterKivCallback(uint32_t, uint32_t, const sptr<IKivCallback> &) override { return 0; }
    int32_t UnregisterKivCallback(uint32_t) override { return 0; }
    int32_t SendKivMsg(uint32_t, const std::vector<uint8_t> &, uint32_t) override { return 0; }
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override
    {
        majorVer = 1;
        minorVer = 65536;
        return 0;
    }
};

// Request and reply sizes of a GetVersion call on the wire (head, object table, token / values).
constexpr size_t kRequestBytes = 24 + 4 + 4 + 31 * 2;
constexpr size_t kReplyBytes = 24 + 4 + 8;

void Percentiles(benchmark::State &state, std::vector<double> &samples)
{
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void BM_GetVersionRoundTrip(benchmark::State &state)
{
    KivPlatform::MuteLog();
    std::string path = "/tmp/kiv_ipc_bench_" + std::to_string(getpid()) + "/kiv.sock";
    sptr<IKivInterface> impl(new VersionOnly());
    sptr<IRemoteObject> stub(new KivInterfaceStub(impl));
    IpcServer server;
    if (!server.Start(path, [stub](uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) {
            return stub->SendRequest(code, data, reply, option);
        })) {
        state.SkipWithError("server did not start");
        return;
    }
    sptr<IKivInterface> proxy = IKivInterface::Get(path);
    if (proxy == nullptr) {
        state.SkipWithError("no proxy");
        return;
    }
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        uint32_t major = 0;
        uint32_t minor = 0;
        if (proxy->GetVersion(major, minor) != 0 || minor != 65536) {
            state.SkipWithError("GetVersion failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    Percentiles(state, samples);
    proxy = nullptr;
    server.Stop();
    IpcShutdown();
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

void BM_SocketpairPingPongReference(benchmark::State &state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1]] {
        std::vector<uint8_t> buf(4096);
        for (;;) {
            ssize_t got = recv(fd, buf.data(), buf.size(), 0);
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
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}
} // namespace

BENCHMARK(BM_SocketpairPingPongReference)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetVersionRoundTrip)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
