// The modem-log bridge's delivery thread.
#include "channels/modemlog_reply_queue.h"

#include "utils/kiv_logger.h"

namespace ZeKivService {

// The first accepted post starts the thread. The lock is still held at that point, so Run blocks
// on it until the message is in the queue.
bool ModemlogReplyQueue::Post(uint32_t clientId, const uint8_t *msg, uint32_t len)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The reply being delivered is already popped and does not count: with 1024 waiting, the
        // next one is refused.
        if (m_queue.size() >= QUEUE_MAX) {
            KIV_LOGE("modemlog reply queue full, msg dropped, clientId: %u, msgLen: %u", clientId, len);
            return false;
        }
        if (m_stopping) {
            KIV_LOGE("modemlog reply thread stopped, msg dropped, msgLen: %u", len);
            return false;
        }
        if (!m_running) {
            if (pthread_create(&m_thread, nullptr, &ModemlogReplyQueue::ThreadMain, this) != 0) {
                KIV_LOGE("modemlog reply thread not started, msg dropped, msgLen: %u", len);
                return false;
            }
            m_running = true;
        }
        m_queue.push_back({clientId, std::vector<uint8_t>(msg, msg + len)});
    }
    m_cv.notify_one();
    return true;
}

void ModemlogReplyQueue::Stop()
{
    pthread_t thread {};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            return;
        }
        // A thread cannot join itself, so it is detached here. Clearing m_running makes a second
        // call return early instead of detaching or joining again.
        if (pthread_equal(m_thread, pthread_self())) {
            // Asked from a delivery: the thread ends once the queue is empty.
            m_stopping = true;
            (void)pthread_detach(m_thread);
            m_running = false;
            m_cv.notify_one();
            return;
        }
        m_stopping = true;
        thread = m_thread;
        m_running = false;
    }
    // The join happens without the lock, because Run needs it to drain the queue before it can
    // return.
    m_cv.notify_one();
    (void)pthread_join(thread, nullptr);
}

void *ModemlogReplyQueue::ThreadMain(void *arg)
{
    static_cast<ModemlogReplyQueue *>(arg)->Run();
    return nullptr;
}

void ModemlogReplyQueue::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // An empty queue after the wait means m_stopping is set. A stop with three replies waiting
        // therefore still delivers all three first.
        if (m_queue.empty()) {
            return;
        }
        // Moved out before the unlock, so that Post can change the queue during the delivery, even
        // from inside m_deliver.
        Reply reply = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        m_deliver(reply.clientId, reply.msg.data(), static_cast<uint32_t>(reply.msg.size()));
        lock.lock();
    }
}

} // namespace ZeKivService
