/* State: transaction ids and the calls waiting for their replies on one connection. */
#ifndef KIV_PLATFORM_IPC_PENDING_CALLS_H
#define KIV_PLATFORM_IPC_PENDING_CALLS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "iremote_object.h"
#include "message_parcel.h"

namespace OHOS {

class IpcPendingCalls {
public:
    // A fresh nonzero transaction id, or 0 once the connection is closed.
    uint32_t Begin();
    using Clock = std::chrono::steady_clock;
    // False when no reply came before the deadline, which is asked again each time it passes
    // (it may have moved); the call is forgotten either way. The reply's bytes and objects (already
    // resolved, in the order frames arrived) go into reply.
    bool Wait(uint32_t txId, const std::function<Clock::time_point()> &deadline, int32_t &status,
              MessageParcel &reply);
    // False for a transaction nobody waits for (late or forged reply).
    bool Complete(uint32_t txId, int32_t status, const uint8_t *bytes, size_t size,
                  std::vector<sptr<IRemoteObject>> objects);
    void Cancel(uint32_t txId);
    // For a caller reading its own reply: true, with the reply, once it has come (the call is then
    // forgotten); false while it is still awaited.
    bool TryTake(uint32_t txId, int32_t &status, MessageParcel &reply);
    // Answers every waiting call with status and refuses new ones.
    void FailAll(int32_t status);
    size_t Count();

private:
    // Kept for the next call once answered, with its buffer: no allocation per call.
    struct Entry {
        uint32_t txId = 0;
        bool done = false;
        int32_t status = 0;
        std::vector<uint8_t> bytes;
        std::vector<sptr<IRemoteObject>> objects;
        std::condition_variable cv;
    };

    // Called with m_mutex held.
    Entry *Find(uint32_t txId);
    void Forget(Entry *entry);
    static void Deliver(Entry &entry, int32_t &status, MessageParcel &reply);

    std::mutex m_mutex;
    std::vector<Entry *> m_calls;
    std::vector<Entry *> m_free;
    std::vector<std::unique_ptr<Entry>> m_entries;
    uint32_t m_nextTxId = 1;
    bool m_closed = false;
};

} // namespace OHOS

#endif
