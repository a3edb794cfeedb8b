/*
 * Threads started on demand that run posted tasks in order of arrival. At most maxBusy ordinary
 * tasks run at once (the rest wait their turn); a lasting task, one that may block for as long as
 * a connection lives (reading it), always gets a thread of its own. A thread that frees a place
 * takes the next waiting task itself; an idle one is woken only for a task that can start. A
 * thread left idle waits for the next task; beyond a few idle ones it ends after two idle seconds.
 */
#ifndef KIV_PLATFORM_IPC_THREAD_POOL_H
#define KIV_PLATFORM_IPC_THREAD_POOL_H

#include <semaphore.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace OHOS {

class IpcThreadPool {
public:
    IpcThreadPool(std::string name, size_t maxBusy, size_t keepIdle)
        : m_name(std::move(name)), m_maxBusy(maxBusy), m_keepIdle(keepIdle)
    {
        (void)sem_init(&m_wakeSem, 0, 0);
    }
    ~IpcThreadPool()
    {
        Stop();
        (void)sem_destroy(&m_wakeSem);
    }
    IpcThreadPool(const IpcThreadPool &) = delete;
    IpcThreadPool &operator=(const IpcThreadPool &) = delete;

    // Accepts tasks from now on (threads start with the first ones).
    bool Start();
    // Runs what is queued, then waits for every thread to end (never from one of them).
    void Stop();
    // False when the pool is not running or no thread could be started for the task.
    bool Post(std::function<void()> task, bool lasting = false);
    // One of the ordinary places taken by the calling thread itself (it serves a request it read);
    // false when all are busy. Given back with Release.
    bool TryClaim();
    void Release();
    bool IsPoolThread() const;

private:
    void Run();
    // Called with m_mutex held, which it gives up while it sleeps; false when the linger ran out.
    bool WaitIdle(std::unique_lock<std::mutex> &lock, bool kept);
    void WakeOne();
    // Called with m_mutex held: a new thread when no idle one will take the task.
    bool SpawnIfNeeded(bool lasting);

    const std::string m_name;
    const size_t m_maxBusy;
    const size_t m_keepIdle;
    mutable std::mutex m_mutex;
    // Idle threads sleep on it, one post a thread to wake. A semaphore, not a condition variable:
    // a thread back from a condition wait holds the mutex as contended, and each unlock then costs
    // a system call. A post left over when its thread ended anyway costs one more look.
    sem_t m_wakeSem {};
    std::condition_variable m_ended;
    std::deque<std::function<void()>> m_tasks;
    std::deque<std::function<void()>> m_lastingTasks;
    size_t m_live = 0;
    size_t m_idle = 0;
    size_t m_busy = 0;
    bool m_running = false;
    bool m_stopping = false;
};

} // namespace OHOS

#endif
