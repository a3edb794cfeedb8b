// Client callbacks run with no engine or registry lock held: a callback may call the service,
// and one slow client holds up nobody else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"
#include "engine_test_util.h"
#include "log_capture.h"
#include "v1_0/ikiv_callback.h"

using namespace KivEngineTest;
using ZeKivService::ChrReqInfo;
using ZeKivService::KivServer;
using ZeKivService::KivServiceManager;

class CallbackReentry : public KivEngineTest::EngineTest {};

namespace {
constexpr auto CALL_LIMIT = std::chrono::seconds(2);

// Runs hook (if any) on every message, then records it.
class HookCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    using Hook = std::function<void(uint16_t msgId)>;
    explicit HookCallback(Hook hook = nullptr) : m_hook(std::move(hook)) {}
    // Control and data messages go into one list, so Ids() gives the order across both.
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override { return Seen(msg); }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override { return Seen(msg); }
    std::vector<uint16_t> Ids()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }
    // The list is searched before waiting, so a message that came earlier is found and a limit of
    // 0 just tests the present state.
    bool WaitFor(uint16_t msgId, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return std::find(m_ids.begin(), m_ids.end(), msgId) != m_ids.end(); });
    }

private:
    // The hook runs before m_mutex is taken, so it may block or cause a nested delivery to this
    // same object without locking up. The id is recorded after the hook returns, which puts nested
    // messages ahead of the one that caused them.
    int32_t Seen(const std::vector<uint8_t> &msg)
    {
        // The id takes two bytes at offset 4, so a message shorter than 6 bytes is recorded as 0.
        uint16_t msgId = msg.size() >= 6 ? GetU16(msg, 4) : 0;
        if (m_hook) {
            m_hook(msgId);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ids.push_back(msgId);
        }
        m_cv.notify_all();
        return 0;
    }
    Hook m_hook;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint16_t> m_ids;
};

// A gate a callback waits at until the test opens it.
class Gate {
public:
    // Reports the arrival first, so the test can tell that the callback is inside, then blocks.
    // The gate stays open once opened, and later callers pass straight through.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_open; });
    }
    bool WaitEntered(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] { return m_entered; });
    }
    void Open()
    {
        // Changing the flag under the lock keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_open = false;
};

// Runs work on a thread of its own and answers whether it ended within the limit. A run that
// hangs (a lock taken twice) cannot be recovered: the process ends with a failure.
bool EndsWithin(const std::function<void()> &work, std::chrono::seconds limit)
{
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    // Capturing the locals by reference works because the function either joins this thread before
    // returning or ends the process.
    std::thread runner([&work, &done] {
        work();
        done.set_value();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << limit.count() << " s";
        fprintf(stderr, "deadlocked, giving up\n");
        // Returning would destroy a joinable thread and terminate, and a normal exit could block
        // in cleanup on the held lock, so _exit skips both.
        _exit(1);
    }
    runner.join();
    return true;
}

void PutExpired(uint32_t clientId, uint32_t msgSn)
{
    ChrReqInfo info;
    info.clientId = clientId;
    // Dating the request 5 seconds back makes it overdue at once, so the tests need not wait for a
    // real timeout.
    info.reqTime = KivServer::MonotonicSeconds() - 5;
    info.msgType = 1;
    KivServer::GetInstance().Requests().PutReqInfo(info, msgSn);
}

std::vector<uint8_t> ClientRequest(uint16_t msgId, const Bytes &payload)
{
    return ClientMsg(msgId, payload);
}
} // namespace

TEST_F(CallbackReentry, CallbackThatSendsRequests)
{
    KernelSink kernel;
    auto &mgr = KivServiceManager::GetInstance();
    constexpr uint32_t CLIENT = 4;
    // On its timeout answer the client asks again: for the version and for a query.
    OHOS::sptr<HookCallback> cb(new HookCallback([&mgr](uint16_t msgId) {
        // The version answer comes back through this same callback. Without this check it would
        // send both requests again, and so on without end.
        if (msgId != 0x1004) {
            return;
        }
        Bytes version = ClientRequest(0x1000, ReqPayload(0x11, {}));
        mgr.PreProcReqMsg(CLIENT, version.data(), static_cast<uint32_t>(version.size()));
        Bytes query = ClientRequest(0x1003, ReqPayload(0x12, FlagBytes(0x101, 0, 1)));
        mgr.PreProcReqMsg(CLIENT, query.data(), static_cast<uint32_t>(query.size()));
    }));
    ASSERT_TRUE(mgr.AddClient(CLIENT, 1, cb, nullptr));
    PutExpired(CLIENT, 77);
    // GenMsgSn uses up a number, so the query sent from the callback is expected under the one
    // after it. This has to be drawn before ExpireRequests runs the callback.
    uint32_t nextSn = KivServer::GetInstance().GenMsgSn() + 1;
    EndsWithin([] { KivServer::GetInstance().ExpireRequests(); }, CALL_LIMIT);
    // The version answer arrives while the timeout callback is still running and is therefore
    // recorded first.
    EXPECT_EQ(cb->Ids(), (std::vector<uint16_t> {0x1000, 0x1004}));
    ChrReqInfo info;
    EXPECT_TRUE(KivServer::GetInstance().Requests().GetReqInfo(nextSn, info));
    // Of the two requests, one reaches the kernel sink.
    EXPECT_EQ(kernel.Msgs().size(), 1u);
    mgr.DeleteClient(CLIENT, false);
}

TEST_F(CallbackReentry, CallbackThatUnregisters)
{
    auto &mgr = KivServiceManager::GetInstance();
    constexpr uint32_t CLIENT = 5;
    // The client removes itself during its own delivery, so DeleteClient must not wait for the
    // very callback it is called from.
    OHOS::sptr<HookCallback> cb(new HookCallback([&mgr](uint16_t) { (void)mgr.DeleteClient(CLIENT, false); }));
    OHOS::sptr<HookCallback> other(new HookCallback());
    ASSERT_TRUE(mgr.AddClient(CLIENT, 1, cb, nullptr));
    ASSERT_TRUE(mgr.AddClient(CLIENT + 1, 1, other, nullptr));
    PutExpired(CLIENT, 78);
    Bytes rec(12, 0);
    EndsWithin(
        [&] {
            KivServer::GetInstance().ExpireRequests();
            (void)mgr.SendNotifyMsg(0x1016, rec.data(), 12);
        },
        CALL_LIMIT);
    // Removed inside its first callback: the notification after it reaches only the other.
    EXPECT_EQ(cb->Ids(), (std::vector<uint16_t> {0x1004}));
    EXPECT_EQ(other->Ids(), (std::vector<uint16_t> {0x1016}));
    uint32_t funcFilter = 0;
    uint32_t dataFormat = 0;
    // The failed lookup shows that the removal took effect and was not merely accepted.
    EXPECT_FALSE(mgr.GetClientInfo(CLIENT, funcFilter, dataFormat));
    mgr.DeleteClient(CLIENT + 1, false);
}

TEST_F(CallbackReentry, SlowClientHoldsUpNobodyElse)
{
    auto &mgr = KivServiceManager::GetInstance();
    Gate gate;
    OHOS::sptr<HookCallback> slow(new HookCallback([&gate](uint16_t) { gate.Wait(); }));
    OHOS::sptr<HookCallback> second(new HookCallback());
    OHOS::sptr<HookCallback> third(new HookCallback());
    ASSERT_TRUE(mgr.AddClient(1, 1, slow, nullptr));
    ASSERT_TRUE(mgr.AddClient(2, 1, second, nullptr));
    ASSERT_TRUE(mgr.AddClient(3, 1, third, nullptr));
    Bytes rec(20, 0);
    // Needs a thread of its own, because the broadcast stays inside client 1's callback until the
    // gate opens.
    std::thread broadcast([&] { (void)mgr.SendIndMsg(0x1006, 1, rec.data(), 20, ""); });
    ASSERT_TRUE(gate.WaitEntered(CALL_LIMIT));
    // While client 1 is inside its callback: another delivery, a lookup and a removal go through.
    Bytes cnf(12, 0);
    // Each call would hang here if the blocked delivery held a lock that it needs, and the limit
    // turns that into a failure.
    EndsWithin(
        [&] {
            EXPECT_TRUE(mgr.SendCnfMsg(2, 0x1004, cnf.data(), 12, ""));
            uint32_t funcFilter = 0;
            uint32_t dataFormat = 0;
            EXPECT_TRUE(mgr.GetClientInfo(3, funcFilter, dataFormat));
            EXPECT_TRUE(mgr.DeleteClient(3, false));
        },
        CALL_LIMIT);
    // No waiting time is allowed: the confirmation must have been delivered before SendCnfMsg
    // returned.
    EXPECT_TRUE(second->WaitFor(0x1004, std::chrono::milliseconds(0)));
    // The broadcast resumes as soon as client 1 returns; client 3 was removed before its turn.
    gate.Open();
    broadcast.join();
    // The confirmation overtook the broadcast, which was still held at client 1 and had not
    // reached client 2.
    EXPECT_EQ(second->Ids(), (std::vector<uint16_t> {0x1004, 0x1006}));
    // Client 3 was registered when the broadcast began, so membership has to be checked again at
    // its turn.
    EXPECT_TRUE(third->Ids().empty());
    mgr.DeleteClient(1, false);
    mgr.DeleteClient(2, false);
}

TEST_F(CallbackReentry, RemovalWaitsForDeliveriesHandedOut)
{
    auto &mgr = KivServiceManager::GetInstance();
    Gate gate;
    // Set once DeleteClient has returned. The callback samples it after the gate opens, so a true
    // value there means the removal finished while the delivery was still running.
    std::atomic<bool> returned {false};
    std::atomic<bool> removedEarly {false};
    OHOS::sptr<HookCallback> slow(new HookCallback([&](uint16_t) {
        gate.Wait();
        removedEarly.store(returned.load());
    }));
    ASSERT_TRUE(mgr.AddClient(1, 1, slow, nullptr));
    Bytes cnf(12, 0);
    std::thread delivery([&] { (void)mgr.SendCnfMsg(1, 0x1004, cnf.data(), 12, ""); });
    // The delivery has to be inside the callback before the removal starts, or there would be
    // nothing for the removal to wait for.
    ASSERT_TRUE(gate.WaitEntered(CALL_LIMIT));
    std::thread removal([&] {
        EXPECT_TRUE(mgr.DeleteClient(1, false));
        returned.store(true);
    });
    // Must come before the joins, since the removal waits for the callback and the callback waits
    // for the gate.
    gate.Open();
    removal.join();
    delivery.join();
    EXPECT_FALSE(removedEarly.load());
    // The delivery already under way is completed and recorded despite the removal.
    EXPECT_EQ(slow->Ids(), (std::vector<uint16_t> {0x1004}));
}
