// A client of kiv_host that stops the modem log from inside its own modem-log callback: the stop
// is answered at once, not after the IPC time-out, and the stopped status still arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "e2e/service/e2e_process.h"
#include "ipc_runtime.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

namespace {
using namespace KivE2e;
using Bytes = std::vector<uint8_t>;
using OHOS::sptr;
using OHOS::HDI::Kiv::V1_0::IKivCallback;
using OHOS::HDI::Kiv::V1_0::IKivInterface;

// A modem-log request: the client-message head (magic, id, msgLen), 8 sub-head bytes, the data.
Bytes ModemlogReq(uint16_t id, const Bytes &data)
{
    // The length counts the 8 sub-head bytes and the data but not the 12-byte head. Four data
    // bytes give 12 here and a 24-byte message, with the data starting at offset 20.
    uint32_t len = static_cast<uint32_t>(8 + data.size());
    // The id and length go low byte first. Two bytes of the length are written, so the data may be
    // at most 65527 bytes.
    Bytes b = {0x9f, 0x9f, 0x9f, 0x9f, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0,
               static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t byte : data) {
        b.push_back(byte);
    }
    return b;
}

// Stops the modem log from inside the first echo answer, and keeps every pack it receives.
class StoppingCallback : public IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        (void)msgLen;
        bool stopNow = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packs.push_back(msgData);
            // The id's low byte sits at offset 4, and the size check comes first so that a short
            // pack is never indexed. m_stopSent limits the test to one stop, even if another echo
            // answer arrives.
            stopNow = msgData.size() >= 6 && msgData[4] == 62 && !m_stopSent;
            m_stopSent = m_stopSent || stopNow;
        }
        if (stopNow) {
            // The mutex is free during this call, so a status delivered before SendKivMsg returns
            // can enter OnCtrlMsgRecv and store its pack. Holding the non-recursive lock here
            // would block that delivery.
            Bytes stop = ModemlogReq(60, {0, 0, 0, 0});
            int32_t ret = m_service->SendKivMsg(m_clientId, stop, static_cast<uint32_t>(stop.size()));
            std::lock_guard<std::mutex> lock(m_mutex);
            // The result is stored before the flag and under the same lock, so a waiter that sees
            // m_stopReturned also sees the final result.
            m_stopResult = ret;
            m_stopReturned = true;
        }
        m_cv.notify_all();
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        (void)msgData;
        (void)msgLen;
        return 0;
    }
    // Bounded wait until pred holds (under the lock).
    template <typename Pred>
    bool Wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before sleeping, so a pack that arrived earlier still counts. On
        // time-out the predicate's last value is returned.
        return m_cv.wait_for(lock, std::chrono::seconds(20), pred);
    }
    // The caller must hold m_mutex, as the predicates passed to Wait do; locking here again would
    // deadlock. A status is 24 bytes with id 106, and its first data byte, at offset 20, is the
    // state.
    bool HasStatus(uint8_t word)
    {
        for (const Bytes &p : m_packs) {
            if (p.size() == 24 && p[4] == 106 && p[20] == word) {
                return true;
            }
        }
        return false;
    }

    sptr<IKivInterface> m_service;
    uint32_t m_clientId = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Bytes> m_packs;
    bool m_stopSent = false;
    bool m_stopReturned = false;
    int32_t m_stopResult = -1;
};

TEST(SideE2eCallback, ModemlogStopFromInsideTheClientsCallback)
{
    TempDir dir;
    Host host(dir.Path());
    ASSERT_TRUE(host.Start({"--simulate"})) << host.Log();
    {
        sptr<IKivInterface> service;
        ASSERT_TRUE(KivTestProcess::PollUntil(10, [&] {
            service = IKivInterface::Get(host.Socket());
            return service != nullptr;
        })) << host.Log();
        sptr<StoppingCallback> callback(new StoppingCallback());
        // Service and client id are set before registration because the callback uses both to send
        // the stop.
        callback->m_service = service;
        callback->m_clientId = service->GetClientId();
        ASSERT_NE(callback->m_clientId, 0u);
        ASSERT_EQ(service->RegisterKivCallback(callback->m_clientId, 1, callback), 0);
        size_t logStart = host.LogSize();
        Bytes start = ModemlogReq(60, {1, 0, 0, 0});
        ASSERT_EQ(service->SendKivMsg(callback->m_clientId, start, static_cast<uint32_t>(start.size())), 0);
        // The echo is sent only after the running status has arrived, so the later stop acts on a
        // started modem log.
        ASSERT_TRUE(callback->Wait([&] { return callback->HasStatus(1); })) << host.Log();
        Bytes echo = ModemlogReq(62, {0xca, 0xfe, 0x01, 0x02});
        ASSERT_EQ(service->SendKivMsg(callback->m_clientId, echo, static_cast<uint32_t>(echo.size())), 0);
        ASSERT_TRUE(callback->Wait([&] { return callback->m_stopReturned; })) << host.Log();
        // A stop answered only after the IPC time-out fails here.
        EXPECT_EQ(callback->m_stopResult, 0) << host.Log();
        EXPECT_TRUE(callback->Wait([&] { return callback->HasStatus(0); })) << host.Log();
        EXPECT_TRUE(host.WaitLog("UnloadModemlogLib finished", logStart, 10)) << host.Log();
        EXPECT_EQ(service->UnregisterKivCallback(callback->m_clientId), 0);
        // Dropping the callback's reference, and then leaving the block, releases the test's
        // proxies before IpcShutdown runs.
        callback->m_service = nullptr;
    }
    OHOS::IpcShutdown();
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}
} // namespace
