// A client's delivery thread and its queue.
#include "clients/kiv_client_queue.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "ipc_runtime.h"
#include "message_option.h"
#include "v1_0/kiv_client_msg.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
using OHOS::HDI::Kiv::V1_0::IKivCallback;
namespace {
// Named, so that a profile tells delivery apart from the IPC threads it was started from.
constexpr const char *DELIVERY_THREAD_NAME = "KivDelivery";
} // namespace

// The semaphore starts at 0, so the first wait blocks until something is posted. No thread runs
// until Create starts it.
KivClientQueue::KivClientQueue(uint32_t clientId, const OHOS::sptr<IKivCallback> &callback,
                               const OHOS::sptr<OHOS::IRemoteObject> &remote)
    : m_clientId(clientId), m_callback(callback), m_remote(remote)
{
    (void)sem_init(&m_workSem, 0, 0);
}

KivClientQueue::~KivClientQueue()
{
    (void)sem_destroy(&m_workSem);
}

// The heap-allocated shared_ptr carries a reference through the thread's void pointer argument.
// ThreadMain deletes it, or this method does when the thread does not start.
std::shared_ptr<KivClientQueue> KivClientQueue::Create(uint32_t clientId, const OHOS::sptr<IKivCallback> &callback,
                                                       const OHOS::sptr<OHOS::IRemoteObject> &remote)
{
    std::shared_ptr<KivClientQueue> queue(new (std::nothrow) KivClientQueue(clientId, callback, remote));
    // The thread holds its own reference and ends by itself once the queue is closed.
    auto *held = (queue == nullptr) ? nullptr : new (std::nothrow) std::shared_ptr<KivClientQueue>(queue);
    if (held == nullptr) {
        KIV_LOGE("delivery queue not created, clientId: %u", clientId);
        return nullptr;
    }
    // Held until m_thread is written. Run takes the same mutex first, so a Close called from
    // inside a delivery compares against a thread id that is already set.
    std::lock_guard<std::mutex> lock(queue->m_mutex);
    if (pthread_create(&queue->m_thread, nullptr, &KivClientQueue::ThreadMain, held) != 0) {
        delete held;
        KIV_LOGE("delivery thread not started, clientId: %u", clientId);
        return nullptr;
    }
    (void)pthread_detach(queue->m_thread);
    return queue;
}

bool KivClientQueue::Post(Message message)
{
    OHOS::sptr<OHOS::IRemoteObject> giveUp;
    size_t waiting = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_closed || m_stuck) {
            return false;
        }
        if (m_messages.size() < CAPACITY) {
            m_messages.push_back(std::move(message));
            // A busy delivery thread takes it without a wake; a sleeping one is woken after the
            // unlock, so that it does not wake only to wait for this lock.
            bool wake = m_threadWaiting;
            // The first post of a wait clears the flag, so ten posts made before the thread gets
            // to run cost one sem_post.
            m_threadWaiting = false;
            lock.unlock();
            if (wake) {
                (void)sem_post(&m_workSem);
            }
            return true;
        }
        // Reached with 16384 messages waiting, not counting one being delivered. The flag is never
        // reset, so later posts fail at the check above without another warning.
        m_stuck = true;
        waiting = m_messages.size();
        m_messages.clear();
        // Emptying the queue can complete a WaitIdle when no delivery is running.
        m_idleCv.notify_all();
        // Copied under the lock, because SetCallback and Close change m_remote; the peer is then
        // given up without holding the mutex.
        giveUp = m_remote;
    }
    KIV_LOGW("client stuck, clientId: %u, %zu messages waiting, msgId: 0x%x not queued, client given up", m_clientId,
             waiting, message.msgId);
    if (giveUp != nullptr) {
        (void)OHOS::IpcGiveUpPeer(giveUp);
    }
    return false;
}

// A delivery already running keeps the callback it copied, while messages still queued go to the
// new one. A stuck queue stays stuck.
void KivClientQueue::SetCallback(const OHOS::sptr<IKivCallback> &callback, const OHOS::sptr<OHOS::IRemoteObject> &remote)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = callback;
    m_remote = remote;
}

bool KivClientQueue::IsStuck()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stuck;
}

bool KivClientQueue::WaitIdle(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Both conditions are needed: Run pops a message before delivering it, so an empty queue can
    // still have one in progress.
    return m_idleCv.wait_until(lock, deadline, [this] { return m_messages.empty() && !m_delivering; });
}

void KivClientQueue::Close(bool wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_messages.clear();
    m_callback = nullptr;
    m_remote = nullptr;
    // A thread busy with a delivery needs no wake, as it sees m_closed once it has the lock again.
    if (m_threadWaiting) {
        m_threadWaiting = false;
        (void)sem_post(&m_workSem);
    }
    m_idleCv.notify_all();
    // On the delivery thread, m_delivering cannot clear until this call has returned, so waiting
    // there would just run into the timeout.
    if (!wait || pthread_equal(m_thread, pthread_self()) != 0) {
        return;
    }
    if (!m_idleCv.wait_for(lock, std::chrono::seconds(OHOS::MessageOption::TF_WAIT_TIME),
                           [this] { return !m_delivering; })) {
        KIV_LOGE("DeleteClient, deliveries still running, clientId: %u", m_clientId);
    }
}

void *KivClientQueue::ThreadMain(void *arg)
{
    auto *held = static_cast<std::shared_ptr<KivClientQueue> *>(arg);
    (void)pthread_setname_np(pthread_self(), DELIVERY_THREAD_NAME);
    (*held)->Run();
    // Run has released the mutex by now, which matters because this may be the last reference and
    // destroy the queue.
    delete held;
    return nullptr;
}

void KivClientQueue::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The flag is set before the unlock, and the semaphore keeps a post that arrives before
        // sem_wait, so no wake is lost. The condition is tested again after each wake.
        while (!m_closed && m_messages.empty()) {
            m_threadWaiting = true;
            lock.unlock();
            // A signal can interrupt the wait, which is then simply resumed.
            while (sem_wait(&m_workSem) != 0 && errno == EINTR) {
            }
            lock.lock();
        }
        m_threadWaiting = false;
        if (m_closed) {
            return;
        }
        Message message = std::move(m_messages.front());
        m_messages.pop_front();
        // The local copy keeps the callback alive for this call even if SetCallback or Close
        // replaces m_callback meanwhile.
        OHOS::sptr<IKivCallback> callback = m_callback;
        m_delivering = true;
        lock.unlock();
        Deliver(callback, message);
        // The references go first, so that a removal that returned holds none.
        callback = nullptr;
        message.pack.reset();
        lock.lock();
        m_delivering = false;
        m_idleCv.notify_all();
    }
}

// Called without the mutex, so Post stays possible during a slow call. A failed delivery is logged
// and not retried; Run goes on with the next message.
void KivClientQueue::Deliver(const OHOS::sptr<IKivCallback> &callback, const Message &message)
{
    if (callback == nullptr) {
        KIV_LOGE("IKivCallback is a nullptr");
        return;
    }
    if (message.kind == Kind::DATA) {
        int32_t ret = callback->OnDataMsgRecv(*message.pack, message.length);
        if (ret != 0) {
            KIV_LOGE("OnDataMsgRecv failed, clientId: %u, msgId: 0x%x, msgLen:%u, ret:%d", m_clientId, message.msgId,
                     message.length, ret);
            return;
        }
        KIV_LOGD("OnDataMsgRecv succeed, clientId: %u, msgId: 0x%x, msgLen:%u", m_clientId, message.msgId,
                 message.length);
        return;
    }
    int32_t ret = callback->OnCtrlMsgRecv(*message.pack, message.length);
    if (ret != 0) {
        KIV_LOGE("OnCtrlMsgRecv failed, clientId: %u, msgId: 0x%x, msgLen:%u, ret:%d", m_clientId, message.msgId,
                 message.length, ret);
        return;
    }
    // NOTIFY takes the same callback as CTRL and differs just in this log line, which leaves out
    // the length.
    if (message.kind == Kind::NOTIFY) {
        KIV_LOGD("OnCtrlMsgRecv succeed, clientId: %u, msgId: 0x%x", m_clientId, message.msgId);
        return;
    }
    KIV_LOGD("OnCtrlMsgRecv succeed, clientId: %u, msgId: 0x%x, msgLen:%u", m_clientId, message.msgId, message.length);
}

} // namespace ZeKivService
