/* A fixed set of threads running posted tasks in order of arrival. */
#ifndef KIV_PLATFORM_IPC_THREAD_POOL_H
#define KIV_PLATFORM_IPC_THREAD_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OHOS {

class IpcThreadPool {
public:
    explicit IpcThreadPool(std::string name) : m_name(std::move(name)) {}
    ~IpcThreadPool() { Stop(); }
    IpcThreadPool(const IpcThreadPool &) = delete;
    IpcThreadPool &operator=(const IpcThreadPool &) = delete;

    // Starts the threads unless running; false when none could be started.
    bool Start(size_t threads);
    // Runs what is queued, then joins every thread (never from one of them).
    void Stop();
    // False when the pool is not running.
    bool Post(std::function<void()> task);
    bool IsPoolThread();

private:
    void Run();
    bool IsPoolThreadLocked() const;

    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    bool m_running = false;
    bool m_stopping = false;
};

} // namespace OHOS

#endif
