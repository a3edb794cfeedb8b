#ifndef KIV_CHANNELS_MODEMLOG_REPLY_QUEUE_H
#define KIV_CHANNELS_MODEMLOG_REPLY_QUEUE_H

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace ZeKivService {

// Control messages of the modem-log library, handed to clients from a thread of the bridge.
// The library's worker only queues them: a client that stops the modem log from inside its own
// callback (over IPC, from another thread of the service) then never waits on a worker that
// waits on that same callback.
class ModemlogReplyQueue {
public:
    using Deliver = std::function<void(uint32_t clientId, const uint8_t *msg, uint32_t len)>;
    static constexpr size_t QUEUE_MAX = 1024;

    explicit ModemlogReplyQueue(Deliver deliver) : m_deliver(std::move(deliver)) {}
    ~ModemlogReplyQueue() { Stop(); }
    ModemlogReplyQueue(const ModemlogReplyQueue &) = delete;
    ModemlogReplyQueue &operator=(const ModemlogReplyQueue &) = delete;

    // Copies the message; false when the queue is full or no delivery thread could start.
    bool Post(uint32_t clientId, const uint8_t *msg, uint32_t len);
    // Delivers what is queued, then ends the thread; later posts are refused.
    void Stop();

private:
    struct Reply {
        uint32_t clientId;
        std::vector<uint8_t> msg;
    };
    static void *ThreadMain(void *arg);
    void Run();

    Deliver m_deliver;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Reply> m_queue;
    bool m_running = false;
    bool m_stopping = false;
    pthread_t m_thread {};
};

} // namespace ZeKivService

#endif
