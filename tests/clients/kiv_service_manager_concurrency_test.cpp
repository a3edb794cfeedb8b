// The registry under concurrent registration, removal, death notices and deliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "clients/kiv_client_ownership.h"
#include "clients/kiv_service_manager.h"
#include "driver/kiv_hdi_service.h"
#include "ipc_skeleton.h"
#include "log_capture.h"
#include "common/service_test_support.h"

using KivServiceTest::FakeCallback;
using KivServiceTest::MakeCallback;
using ZeKivService::KivHdiService;
using ZeKivService::KivServiceManager;

namespace {
// Drives the registry from several threads at once and judges it by the state left after they are
// joined. In the first test, registrations, death notices and deliveries overlap, and their
// results are ignored because the interleaving decides them. The second test draws client ids from
// four simulated callers and checks that they are distinct, without gaps and owned by the caller
// that drew them.
constexpr int ROUNDS = 300;
constexpr uint32_t IDS = 8;

TEST(RegistryConcurrency, RegistrationsDeathsAndDeliveriesInterleave)
{
    KivPlatform::MuteLog();
    OHOS::sptr<KivHdiService> service(new KivHdiService());
    KivServiceManager &mgr = KivServiceManager::GetInstance();
    std::vector<OHOS::sptr<FakeCallback>> callbacks;
    for (uint32_t i = 0; i < IDS; ++i) {
        callbacks.push_back(MakeCallback());
    }
    std::atomic<bool> stop {false};
    std::vector<std::thread> threads;
    // Registering and unregistering (one id range per thread, as each client does its own).
    for (uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                // With IDS / 2 = 4, thread 0 uses ids 0 to 3 and thread 1 ids 4 to 7; for t = 1
                // and r = 6 the id is 4 + 2 = 6.
                uint32_t id = t * (IDS / 2) + static_cast<uint32_t>(r) % (IDS / 2);
                (void)service->RegisterKivCallback(id, (r % 3 == 0) ? 5u : 1u, callbacks[id]);
                // r and the id have the same parity, so even ids are removed right after
                // registering, while odd ones stay for a re-registration or a death notice to deal
                // with.
                if (r % 2 == 0) {
                    (void)service->UnregisterKivCallback(id);
                }
            }
        });
    }
    // Deaths of callbacks, on their own thread as the platform does.
    threads.emplace_back([&] {
        for (int r = 0; r < ROUNDS; ++r) {
            // Cycles through all the callbacks whether or not they are registered just now, so
            // notices also meet absent and replaced entries.
            callbacks[static_cast<size_t>(r) % IDS]->RemoteObj().Die();
        }
    });
    // Deliveries from the engine's threads.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            std::vector<uint8_t> rec(60, 0x42);
            while (!stop.load()) {
                (void)mgr.SendIndMsg(0x1006, 1, rec.data(), 60, "{\"a\":1}");
                (void)mgr.SendNotifyMsg(0x1016, rec.data(), 12);
                (void)mgr.SendAmcMsg(rec.data(), 8);
                (void)mgr.SendCnfMsg(1, 0x1005, rec.data(), 60, "{}");
                uint32_t f = 0;
                uint32_t d = 0;
                (void)mgr.GetClientInfo(2, f, d);
            }
        });
    }
    // The first three threads end by themselves. Joining them before stop is set keeps deliveries
    // running for as long as the registry is changing; joining a delivery thread first would hang.
    for (size_t i = 0; i < 3; ++i) {
        threads[i].join();
    }
    stop = true;
    for (size_t i = 3; i < threads.size(); ++i) {
        threads[i].join();
    }
    // Every registration left is a consistent one, and every id can still be removed.
    for (uint32_t id = 0; id < IDS; ++id) {
        (void)mgr.DeleteClient(id, false);
        uint32_t f = 0;
        uint32_t d = 0;
        EXPECT_FALSE(mgr.GetClientInfo(id, f, d));
    }
    for (auto &cb : callbacks) {
        // A recipient still attached here would mean that a replacement or removal raced and
        // forgot to detach it.
        EXPECT_EQ(cb->RemoteObj().Attached(), 0u);
    }
}

TEST(RegistryConcurrency, ClientIdsAreUniqueAcrossCallers)
{
    KivPlatform::MuteLog();
    OHOS::sptr<KivHdiService> service(new KivHdiService());
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 200;
    std::vector<std::vector<uint32_t>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Gives this thread its own caller identity; the last argument, t + 1, is the one
            // IsOwner is asked about below.
            OHOS::IpcCallingScope scope(100 + t, 0, static_cast<uint64_t>(t + 1));
            for (int i = 0; i < PER_THREAD; ++i) {
                // Each thread appends only to its own inner vector, and the outer one keeps its
                // size, so no lock is needed.
                ids[t].push_back(service->GetClientId());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::set<uint32_t> all;
    for (int t = 0; t < THREADS; ++t) {
        for (uint32_t id : ids[t]) {
            EXPECT_TRUE(all.insert(id).second);
        }
        // Each caller owns its most recent ids, never another's.
        EXPECT_TRUE(ZeKivService::KivClientOwnership::GetInstance().IsOwner(static_cast<uint64_t>(t + 1), ids[t].back()));
        // Asks about the next caller, wrapping round: t = 0 checks caller 2 and t = 3 checks
        // caller 1.
        EXPECT_FALSE(ZeKivService::KivClientOwnership::GetInstance().IsOwner(static_cast<uint64_t>((t + 1) % THREADS + 1),
                                                                               ids[t].back()));
    }
    // With 800 distinct ids, a lowest of 1 and a highest of 800 leave no room for a gap.
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(THREADS * PER_THREAD));
}
} // namespace
