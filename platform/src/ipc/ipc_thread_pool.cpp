#include "ipc_thread_pool.h"

#include <pthread.h>

#include <algorithm>

#include "ipc_log.h"

namespace OHOS {

bool IpcThreadPool::Start(size_t threads)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        return true;
    }
    m_stopping = false;
    for (size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { Run(); });
        pthread_setname_np(m_threads.back().native_handle(), m_name.substr(0, 15).c_str());
    }
    m_running = !m_threads.empty();
    return m_running;
}

void IpcThreadPool::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            return;
        }
        if (IsPoolThreadLocked()) {
            IPC_LOGE("%s: stop from one of its own threads refused", m_name.c_str());
            return;
        }
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_cv.notify_all();
    for (auto &thread : threads) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
}

bool IpcThreadPool::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping) {
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    m_cv.notify_one();
    return true;
}

bool IpcThreadPool::IsPoolThread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsPoolThreadLocked();
}

bool IpcThreadPool::IsPoolThreadLocked() const
{
    auto self = std::this_thread::get_id();
    return std::any_of(m_threads.begin(), m_threads.end(), [self](const std::thread &t) { return t.get_id() == self; });
}

void IpcThreadPool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

} // namespace OHOS
