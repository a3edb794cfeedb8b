/* State: transaction ids and the calls waiting for their replies on one connection. */
#ifndef KIV_PLATFORM_IPC_PENDING_CALLS_H
#define KIV_PLATFORM_IPC_PENDING_CALLS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "iremote_object.h"

namespace OHOS {

// A reply with its objects already resolved (in the order frames arrived).
struct IpcReply {
    int32_t status = 0;
    std::vector<uint8_t> parcel;
    std::vector<sptr<IRemoteObject>> objects;
};

class IpcPendingCalls {
public:
    // A fresh nonzero transaction id, or 0 once the connection is closed.
    uint32_t Begin();
    using Clock = std::chrono::steady_clock;
    // False when no reply came before the deadline, which is asked again each time it passes
    // (it may have moved); the call is forgotten either way.
    bool Wait(uint32_t txId, const std::function<Clock::time_point()> &deadline, IpcReply &out);
    // False for a transaction nobody waits for (late or forged reply).
    bool Complete(uint32_t txId, IpcReply &&reply);
    void Cancel(uint32_t txId);
    // For a caller reading its own reply: true, with the reply, once it has come (the call is then
    // forgotten); false while it is still awaited.
    bool TryTake(uint32_t txId, IpcReply &out);
    // Answers every waiting call with status and refuses new ones.
    void FailAll(int32_t status);
    size_t Count();

private:
    struct Entry {
        bool done = false;
        IpcReply reply;
        std::condition_variable cv;
    };

    std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<Entry>> m_calls;
    uint32_t m_nextTxId = 1;
    bool m_closed = false;
    int32_t m_closedStatus = 0;
};

} // namespace OHOS

#endif
