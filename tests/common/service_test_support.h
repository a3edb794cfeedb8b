// Local stand-ins for client callbacks: a callback that records what it receives, carried by a
// remote object that counts death-recipient attachments and can be made to die.
#ifndef KIV_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H
#define KIV_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "iproxy_broker.h"
#include "ipc_types.h"
#include "iremote_object.h"
#include "v1_0/ikiv_callback.h"

namespace KivServiceTest {

// Keeps the attached recipients in a list under m_mutex until they are removed or Die takes them.
// The public counters and switches let a test steer an attach and check it afterwards; failAdd and
// dieOnAttach are plain fields, so set them before other threads use the object.
class FakeRemote : public OHOS::IRemoteObject {
public:
    int32_t SendRequest(uint32_t, OHOS::MessageParcel &, OHOS::MessageParcel &, OHOS::MessageOption &) override
    {
        // No request is carried out: callbacks reach FakeCallback by direct calls, not through a
        // parcel.
        return OHOS::IPC_ERR_UNKNOWN_CODE;
    }
    bool IsProxyObject() const override { return true; }
    bool AddDeathRecipient(const OHOS::sptr<DeathRecipient> &recipient) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counted before the checks below, so refused attachments are included.
            ++adds;
            // A dead remote refuses new recipients, since Die has already run and would not notify
            // them.
            if (failAdd || recipient == nullptr || m_dead) {
                return false;
            }
            m_recipients.push_back(recipient);
        }
        // The inner block has released m_mutex by now; Die locks it again and would deadlock
        // otherwise. The attach still reports success, although the recipient has already been
        // called.
        if (dieOnAttach) {
            Die(); // the peer goes right after the attach, before the caller goes on
        }
        return true;
    }
    bool IsObjectDead() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dead;
    }
    bool RemoveDeathRecipient(const OHOS::sptr<DeathRecipient> &recipient) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts calls, not successes: a removal after Die finds an empty list and returns false,
        // but is counted.
        ++removes;
        for (auto it = m_recipients.begin(); it != m_recipients.end(); ++it) {
            if (*it == recipient) {
                // Erases one entry only, so a recipient attached twice needs two removals.
                m_recipients.erase(it);
                return true;
            }
        }
        return false;
    }
    size_t Attached()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recipients.size();
    }
    // Runs every attached recipient once, as the death-notification thread would.
    void Die()
    {
        std::vector<OHOS::sptr<DeathRecipient>> recipients;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Swapping the list out under the lock means a second Die finds nothing to run. The
            // recipients are called after the lock is released, so OnRemoteDied may call
            // RemoveDeathRecipient or IsObjectDead without deadlocking.
            recipients.swap(m_recipients);
            m_dead = true;
        }
        for (auto &r : recipients) {
            r->OnRemoteDied(OHOS::wptr<OHOS::IRemoteObject>(this));
        }
    }

    int adds = 0;
    int removes = 0;
    bool failAdd = false;
    bool dieOnAttach = false;

private:
    mutable std::mutex m_mutex;
    bool m_dead = false;
    std::vector<OHOS::sptr<DeathRecipient>> m_recipients;
};

struct Received {
    std::string callback; // "ctrl" or "data"
    std::vector<uint8_t> data;
    uint32_t msgLen;
};

// Both receive methods go through Record, which stores the message and returns the answer the test
// has set. The base class and m_remoteObj are given the same remote, so a test can kill through
// RemoteObj() the very object the broker holds.
class FakeCallback : public OHOS::HDI::IProxyBroker<OHOS::HDI::Kiv::V1_0::IKivCallback> {
public:
    explicit FakeCallback(const OHOS::sptr<FakeRemote> &remote, std::vector<std::pair<int, Received>> *journal = nullptr,
                          int tag = 0)
        : IProxyBroker(remote), m_remoteObj(remote), m_journal(journal), m_tag(tag)
    {
    }
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return Record("ctrl", msgData, msgLen);
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return Record("data", msgData, msgLen);
    }
    std::vector<Received> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can inspect it while further messages arrive.
        return m_messages;
    }
    FakeRemote &RemoteObj() { return *m_remoteObj; }

    // Atomic because Record reads it while a test may be changing it from another thread.
    std::atomic<int32_t> answer {0};

private:
    int32_t Record(const char *kind, const std::vector<uint8_t> &msgData, uint32_t msgLen)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // msgLen is stored as passed, not derived from msgData, so a test can compare the two.
        m_messages.push_back({kind, msgData, msgLen});
        if (m_journal != nullptr) {
            m_journal->push_back({m_tag, {kind, msgData, msgLen}});
        }
        return answer.load();
    }

    OHOS::sptr<FakeRemote> m_remoteObj;
    // Not owned: the vector must outlive the callback. Callbacks given the same journal append to
    // one list, where m_tag tells them apart and the order across them can be checked.
    std::vector<std::pair<int, Received>> *m_journal;
    int m_tag;
    std::mutex m_mutex;
    std::vector<Received> m_messages;
};

inline OHOS::sptr<FakeCallback> MakeCallback(std::vector<std::pair<int, Received>> *journal = nullptr, int tag = 0)
{
    OHOS::sptr<FakeRemote> remote(new FakeRemote());
    return OHOS::sptr<FakeCallback>(new FakeCallback(remote, journal, tag));
}

// Does nothing on death; for tests that need only a distinct, non-null recipient to attach and
// remove.
class NullRecipient : public OHOS::IRemoteObject::DeathRecipient {
public:
    void OnRemoteDied(const OHOS::wptr<OHOS::IRemoteObject> &) override {}
};

inline OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> MakeRecipient()
{
    return OHOS::sptr<OHOS::IRemoteObject::DeathRecipient>(new NullRecipient());
}

// The caller must make sure that off + 4 bytes exist, as nothing is checked here.
inline uint32_t Le32(const std::vector<uint8_t> &v, size_t off)
{
    return static_cast<uint32_t>(v[off]) | (static_cast<uint32_t>(v[off + 1]) << 8) |
           (static_cast<uint32_t>(v[off + 2]) << 16) | (static_cast<uint32_t>(v[off + 3]) << 24);
}

// The bytes 0x34, 0x12 give 0x1234. Two bytes must exist at off.
inline uint16_t Le16(const std::vector<uint8_t> &v, size_t off)
{
    return static_cast<uint16_t>(v[off] | (v[off + 1] << 8));
}

// A client request: head {magic, msgId, 0, payload length} then the payload.
inline std::vector<uint8_t> Request(uint16_t msgId, const std::vector<uint8_t> &payload, uint32_t headLen)
{
    // The id goes low byte first: 0x0102 becomes 02 01.
    std::vector<uint8_t> out = {0x9F, 0x9F, 0x9F, 0x9F, static_cast<uint8_t>(msgId), static_cast<uint8_t>(msgId >> 8),
                                0, 0};
    // Writes headLen low byte first, so 258 becomes 02 01 00 00 and the head is 12 bytes long. The
    // value is independent of payload.size(), which lets a test announce a length that does not
    // match.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(headLen >> (8 * i)));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline std::vector<uint8_t> Request(uint16_t msgId, const std::vector<uint8_t> &payload)
{
    return Request(msgId, payload, static_cast<uint32_t>(payload.size()));
}

} // namespace KivServiceTest

#endif
