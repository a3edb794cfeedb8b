// Clients killed at seeded random points of their registration, through the real service and
// IPC runtime: once each one's connection has closed, nothing of it is left in the registry.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "clients/kiv_client_ownership.h"
#include "clients/kiv_service_manager.h"
#include "common/test_process.h"
#include "driver/kiv_hdi_service.h"
#include "ipc_runtime.h"
#include "log_capture.h"
#include "v1_0/kiv_interface_stub.h"

using ZeKivService::KivClientOwnership;
using ZeKivService::KivHdiService;
using ZeKivService::KivServiceManager;

namespace {
// Runs the real service on a socket in this process and, round after round, starts a client
// process that registers in a loop, kills it and waits for the registry to empty. The registry's
// client count steers each round: above zero the client has got in, back at zero its clean-up is
// done and the next round may start.
constexpr int kRounds = 40;
constexpr int kMaxKillDelayUs = 40000;

TEST(RegistrationKill, RegistryEndsEmptyWhereverClientsAreKilled)
{
    KivPlatform::MuteLog();
    KivTestProcess::TempDir dir("kiv_reg_kill");
    std::string path = dir.Path() + "/kiv.sock";
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> service(new KivHdiService());
    OHOS::sptr<OHOS::IRemoteObject> stub(new OHOS::HDI::Kiv::V1_0::KivInterfaceStub(service));
    OHOS::IpcServer server;
    ASSERT_TRUE(server.Start(path, [stub](uint32_t code, OHOS::MessageParcel &data, OHOS::MessageParcel &reply,
                                          OHOS::MessageOption &option) {
        return stub->SendRequest(code, data, reply, option);
    }));
    unsigned seed = static_cast<unsigned>(std::random_device {}());
    // A given seed repeats the sequence of delays; process scheduling still varies between runs.
    if (const char *fixed = getenv("KIV_TEST_SEED")) {
        seed = static_cast<unsigned>(strtoul(fixed, nullptr, 10));
    }
    printf("seed %u (KIV_TEST_SEED)\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, kMaxKillDelayUs);
    KivServiceManager &registry = KivServiceManager::GetInstance();
    for (int round = 0; round < kRounds; ++round) {
        pid_t pid = KivTestProcess::Spawn({KIV_REGISTER_PEER, path}, "/dev/null", "/dev/null");
        ASSERT_GT(pid, 0);
        // Wait for the first registration, then kill at a random point of the ones that follow.
        ASSERT_TRUE(KivTestProcess::PollUntil(10, [&] { return registry.ClientCount() > 0; })) << "round " << round;
        // The peer leaves its first registration in place, so the count stays above zero until the
        // kill, wherever the delay ends.
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        // 128 + SIGKILL shows that the signal ended the peer; one that had exited by itself would
        // give another status.
        EXPECT_EQ(KivTestProcess::WaitExit(pid, 10), 128 + SIGKILL);
        // Clean-up runs in the service after the connection closes, so the count is polled, not
        // read once.
        EXPECT_TRUE(KivTestProcess::PollUntil(10, [&] { return registry.ClientCount() == 0; }))
            << "round " << round << ", seed " << seed << ": " << registry.ClientCount() << " left";
    }
    server.Stop();
    OHOS::IpcShutdown();
    EXPECT_EQ(registry.ClientCount(), 0u) << "seed " << seed;
    // Ownership is kept apart from the registry, so an empty registry alone would not show that
    // the connections were forgotten.
    EXPECT_EQ(KivClientOwnership::GetInstance().ConnectionCount(), 0u) << "seed " << seed;
}
} // namespace
