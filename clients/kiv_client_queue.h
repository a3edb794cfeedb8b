#ifndef KIV_CLIENTS_KIV_CLIENT_QUEUE_H
#define KIV_CLIENTS_KIV_CLIENT_QUEUE_H

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "iremote_object.h"
#include "refbase.h"
#include "v1_0/ikiv_callback.h"

namespace ZeKivService {

// One registered client's deliveries: queued by whoever sends (the engine's report threads never
// wait on a client) and run in order on the client's own thread, so clients are served at the
// same time and a slow one delays only itself.
class KivClientQueue {
public:
    // Messages a client may have waiting before it counts as stuck: room for a burst of
    // indications several times the ring's, delivered as fast as the client takes them.
    static constexpr size_t CAPACITY = 16384;
    enum class Kind : uint8_t { CTRL, NOTIFY, DATA };
    struct Message {
        // Shared by every client a broadcast goes to.
        std::shared_ptr<const std::vector<uint8_t>> pack;
        uint32_t length = 0; // as reported to the client
        uint32_t msgId = 0;
        Kind kind = Kind::CTRL;
    };

    KivClientQueue(uint32_t clientId, const OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> &callback,
                   const OHOS::sptr<OHOS::IRemoteObject> &remote);
    ~KivClientQueue();
    KivClientQueue(const KivClientQueue &) = delete;
    KivClientQueue &operator=(const KivClientQueue &) = delete;

    // Starts the delivery thread; false (logged) when it cannot.
    static std::shared_ptr<KivClientQueue> Create(uint32_t clientId,
                                                  const OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> &callback,
                                                  const OHOS::sptr<OHOS::IRemoteObject> &remote);
    // True when queued. A full queue marks the client stuck at once, as a missed call wait does:
    // one WARN, what waits is discarded, its peer is given up (its death recipients then remove
    // it) and nothing more is taken.
    bool Post(Message message);
    // A re-registration: later deliveries go to the new callback, in the same order.
    void SetCallback(const OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> &callback,
                     const OHOS::sptr<OHOS::IRemoteObject> &remote);
    bool IsStuck();
    // Waits until nothing is queued or running, or the deadline passes; false then.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // Discards what has not started and ends the thread. With wait, waits (at most the IPC call
    // wait) for a delivery still running, unless it is the one this thread is inside; once it
    // returns no reference to the callback is held.
    void Close(bool wait);

private:
    static void *ThreadMain(void *arg);
    void Run();
    void Deliver(const OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> &callback, const Message &message);

    const uint32_t m_clientId;
    std::mutex m_mutex;
    // Wakes the delivery thread. A semaphore, not a condition variable: a thread back from a
    // condition wait holds the mutex as contended, and each unlock then costs a system call.
    sem_t m_workSem {};
    std::condition_variable m_idleCv;
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> m_callback;
    OHOS::sptr<OHOS::IRemoteObject> m_remote;
    std::deque<Message> m_messages;
    bool m_delivering = false;
    // The delivery thread waits for work: only then does a post wake it, once per wait.
    bool m_threadWaiting = false;
    bool m_stuck = false;
    bool m_closed = false;
    pthread_t m_thread {};
};

} // namespace ZeKivService

#endif
