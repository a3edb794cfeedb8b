#include "ipc_thread_pool.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "ipc_log.h"

namespace OHOS {

namespace {
constexpr std::chrono::seconds IDLE_LINGER {2};
thread_local const IpcThreadPool *t_pool = nullptr;
} // namespace

bool IpcThreadPool::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
        return false;
    }
    m_running = true;
    return true;
}

void IpcThreadPool::Stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) {
        return;
    }
    if (t_pool == this) {
        IPC_LOGE("%s: stop from one of its own threads refused", m_name.c_str());
        return;
    }
    m_stopping = true;
    for (size_t i = 0; i < m_idle; ++i) {
        (void)sem_post(&m_wakeSem);
    }
    m_ended.wait(lock, [this] { return m_live == 0; });
    m_running = false;
    m_stopping = false;
}

bool IpcThreadPool::SpawnIfNeeded(bool lasting)
{
    size_t waiting = m_tasks.size() + m_lastingTasks.size();
    if (waiting <= m_idle) {
        return true;
    }
    // Ordinary tasks beyond the busy bound wait for a thread to come free.
    if (!lasting && m_busy >= m_maxBusy) {
        return true;
    }
    // Threads are detached: Stop waits for the count of live ones instead of joining.
    pthread_t thread;
    auto start = [](void *pool) -> void * {
        static_cast<IpcThreadPool *>(pool)->Run();
        return nullptr;
    };
    int rc = pthread_create(&thread, nullptr, start, this);
    if (rc != 0) {
        IPC_LOGE("%s: thread start failed: %s", m_name.c_str(), strerror(rc));
        return false;
    }
    ++m_live;
    pthread_setname_np(thread, m_name.substr(0, 15).c_str());
    (void)pthread_detach(thread);
    return true;
}

bool IpcThreadPool::Post(std::function<void()> task, bool lasting)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping) {
            return false;
        }
        auto &queue = lasting ? m_lastingTasks : m_tasks;
        queue.push_back(std::move(task));
        if (!SpawnIfNeeded(lasting)) {
            queue.pop_back();
            return false;
        }
        // An ordinary task beyond the busy bound waits: the thread that frees a place takes it.
        wake = m_idle > 0 && (lasting || m_busy < m_maxBusy);
    }
    // After the unlock: the woken thread need not wait for the mutex at once.
    if (wake) {
        WakeOne();
    }
    return true;
}

void IpcThreadPool::WakeOne()
{
    (void)sem_post(&m_wakeSem);
}

bool IpcThreadPool::WaitIdle(std::unique_lock<std::mutex> &lock, bool kept)
{
    timespec until {};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(IDLE_LINGER.count());
    lock.unlock();
    int rc = 0;
    do {
        rc = kept ? sem_wait(&m_wakeSem) : sem_clockwait(&m_wakeSem, CLOCK_MONOTONIC, &until);
    } while (rc != 0 && errno == EINTR);
    lock.lock();
    return rc == 0;
}

bool IpcThreadPool::TryClaim()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_busy >= m_maxBusy || !m_tasks.empty()) {
        return false;
    }
    ++m_busy;
    return true;
}

void IpcThreadPool::Release()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_busy;
        if (!m_tasks.empty()) {
            (void)SpawnIfNeeded(false);
            wake = true;
        }
    }
    if (wake) {
        WakeOne();
    }
}

bool IpcThreadPool::IsPoolThread() const
{
    return t_pool == this;
}

void IpcThreadPool::Run()
{
    t_pool = this;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        auto ready = [this] {
            return m_stopping || !m_lastingTasks.empty() || (!m_tasks.empty() && m_busy < m_maxBusy);
        };
        if (!ready()) {
            // Idle threads beyond the kept ones linger a while before they end, so a burst that
            // comes back soon finds them instead of starting new ones.
            bool kept = m_idle < m_keepIdle;
            ++m_idle;
            // A wake meant for a thread that has since ended, or taken by another, finds nothing.
            bool lingering = true;
            while (!ready() && lingering) {
                lingering = WaitIdle(lock, kept);
            }
            --m_idle;
            if (!ready()) {
                break;
            }
        }
        bool lasting = !m_lastingTasks.empty();
        if (!lasting && (m_tasks.empty() || m_busy >= m_maxBusy)) {
            break; // stopping and nothing this thread may run
        }
        auto &queue = lasting ? m_lastingTasks : m_tasks;
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        if (!lasting) {
            ++m_busy;
        }
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        if (!lasting) {
            --m_busy;
            // This thread takes the next ordinary task itself, unless a lasting one comes first.
            if (!m_tasks.empty() && !m_lastingTasks.empty() && SpawnIfNeeded(false)) {
                WakeOne();
            }
        }
    }
    --m_live;
    m_ended.notify_all();
}

} // namespace OHOS
