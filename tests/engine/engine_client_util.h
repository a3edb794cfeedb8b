// A local client of the engine tests: a callback object that records what it receives.
#ifndef KIV_TESTS_ENGINE_ENGINE_CLIENT_UTIL_H
#define KIV_TESTS_ENGINE_ENGINE_CLIENT_UTIL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clients/kiv_service_manager.h"
#include "engine_test_util.h"
#include "v1_0/ikiv_callback.h"

namespace KivEngineTest {

// One message as a client sees it.
struct ClientMsgSeen {
    bool ctrl = true;
    uint32_t reportedLen = 0;
    Bytes pack;
    std::chrono::steady_clock::time_point at;

    uint16_t MsgId() const { return pack.size() >= 6 ? GetU16(pack, 4) : 0; }
    uint32_t HeadLen() const { return pack.size() >= 12 ? GetU32(pack, 8) : 0; }
    Bytes Payload() const { return pack.size() >= 12 ? Bytes(pack.begin() + 12, pack.end()) : Bytes(); }
    // The 12-byte result record: kit flag, result.
    uint32_t Result() const { return pack.size() >= 24 ? GetU32(pack, 20) : 0xFFFFFFFF; }
    Bytes KitFlag() const { return pack.size() >= 20 ? Bytes(pack.begin() + 12, pack.begin() + 20) : Bytes(); }
    // The text of a pack read as the JSON form (44 record bytes, then the text).
    std::string Json() const
    {
        if (pack.size() <= 56) {
            return std::string();
        }
        uint32_t jsonLen = GetU32(pack, 12 + 40);
        if (pack.size() != 56 + static_cast<size_t>(jsonLen)) {
            return std::string();
        }
        return std::string(pack.begin() + 56, pack.end());
    }
};

class LocalCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return Record(true, msgData, msgLen);
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return Record(false, msgData, msgLen);
    }

    // What has arrived once the deliveries queued so far have run (bounded).
    std::vector<ClientMsgSeen> Msgs()
    {
        (void)ZeKivService::KivServiceManager::GetInstance().WaitDeliveriesDone(5000);
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_msgs;
    }
    std::vector<ClientMsgSeen> WithId(uint16_t msgId)
    {
        std::vector<ClientMsgSeen> out;
        for (const auto &m : Msgs()) {
            if (m.MsgId() == msgId) {
                out.push_back(m);
            }
        }
        return out;
    }
    // Bounded wait until count messages with msgId arrived; answers whether they did.
    bool WaitFor(uint16_t msgId, size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const auto &m : m_msgs) {
                n += (m.MsgId() == msgId) ? 1 : 0;
            }
            return n >= count;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_msgs.clear();
    }
    void SetAnswer(int32_t answer) { m_answer = answer; }

private:
    int32_t Record(bool ctrl, const std::vector<uint8_t> &msgData, uint32_t msgLen)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_msgs.push_back({ctrl, msgLen, msgData, std::chrono::steady_clock::now()});
        }
        m_cv.notify_all();
        return m_answer;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ClientMsgSeen> m_msgs;
    int32_t m_answer = 0;
};

// Registers a local client for the life of the object.
class ScopedClient {
public:
    ScopedClient(uint32_t clientId, uint32_t funcFilter) : m_clientId(clientId), m_callback(new LocalCallback())
    {
        m_registered = ZeKivService::KivServiceManager::GetInstance().AddClient(clientId, funcFilter, m_callback,
                                                                                nullptr);
    }
    ~ScopedClient() { ZeKivService::KivServiceManager::GetInstance().DeleteClient(m_clientId, false); }
    bool Registered() const { return m_registered; }
    LocalCallback &Callback() { return *m_callback.GetRefPtr(); }
    // A request through the client layer, as SendKivMsg hands it over.
    void Request(uint16_t msgId, const Bytes &payload)
    {
        Bytes msg = ClientMsg(msgId, payload);
        ZeKivService::KivServiceManager::GetInstance().PreProcReqMsg(m_clientId, msg.data(),
                                                                     static_cast<uint32_t>(msg.size()));
    }
    void SetDataFormat(uint32_t format)
    {
        Bytes payload = KitFlagBytes(0);
        PutU32(payload, format);
        Request(0x1001, payload);
    }

private:
    uint32_t m_clientId;
    OHOS::sptr<LocalCallback> m_callback;
    bool m_registered = false;
};

} // namespace KivEngineTest

#endif
