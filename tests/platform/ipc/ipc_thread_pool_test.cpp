#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "ipc_thread_pool.h"
#include "common/poll.h"

namespace {
// A burst of tasks that all run at once: each records its thread and waits for the release.
class Burst {
public:
    void Run(OHOS::IpcThreadPool &pool, size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_running = 0;
        m_released = false;
        m_tids.clear();
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(pool.Post([this] { Task(); }));
        }
        ASSERT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_running == count; }));
        m_released = true;
        m_cv.notify_all();
        ASSERT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_running == 0; }));
    }
    std::set<long> Tids()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tids;
    }

private:
    void Task()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tids.insert(syscall(SYS_gettid));
        ++m_running;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_released; });
        --m_running;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_running = 0;
    bool m_released = false;
    std::set<long> m_tids;
};

// The pool's threads, by their name (sanitizers and the test runner have threads of their own).
size_t PoolThreads(const char *name)
{
    size_t n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent *entry = readdir(dir)) {
        std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        std::ifstream comm(path);
        std::string text;
        if (std::getline(comm, text) && text == name) {
            ++n;
        }
    }
    closedir(dir);
    return n;
}
} // namespace

// A burst that comes back soon finds the threads of the last one; extra idle ones end later.
TEST(IpcThreadPool, ExtraIdleThreadsLingerThenEnd)
{
    OHOS::IpcThreadPool pool("kiv_pool_test", 8, 1);
    ASSERT_TRUE(pool.Start());
    Burst burst;
    burst.Run(pool, 6);
    std::set<long> first = burst.Tids();
    ASSERT_EQ(first.size(), 6u);
    burst.Run(pool, 6);
    for (long tid : burst.Tids()) {
        EXPECT_EQ(first.count(tid), 1u) << "a new thread started for the second burst: " << tid;
    }
    EXPECT_TRUE(KivTestProcess::PollUntil(10, [] { return PoolThreads("kiv_pool_test") <= 1; }))
        << "threads beyond the kept idle one did not end: " << PoolThreads("kiv_pool_test");
    pool.Stop();
}

namespace {
// A latch the tasks wait on and a count of the tasks that ran.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int ran = 0;

    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void Ran()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++ran;
        cv.notify_all();
    }
    bool WaitRan(int count, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ran >= count; });
    }
};
} // namespace

// Tasks beyond the busy bound wait, and start as places come free, also while a lasting task
// holds a thread and when the place was claimed by a caller rather than a pool thread.
TEST(IpcThreadPool, QueuedTasksStartWhenPlacesComeFree)
{
    OHOS::IpcThreadPool pool("kiv_pool_test", 2, 1);
    ASSERT_TRUE(pool.Start());
    Gate busy;
    Gate lasting;
    Gate queued;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.Post([&] { busy.Ran(); busy.Wait(); }));
    }
    ASSERT_TRUE(busy.WaitRan(2, 5000));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Post([&] { queued.Ran(); }));
    }
    ASSERT_TRUE(pool.Post([&] { lasting.Ran(); lasting.Wait(); }, true));
    EXPECT_TRUE(lasting.WaitRan(1, 5000)) << "a lasting task waited for an ordinary place";
    EXPECT_FALSE(queued.WaitRan(1, 100)) << "a task ran beyond the busy bound";
    busy.Open();
    EXPECT_TRUE(queued.WaitRan(3, 5000)) << "queued tasks did not start as places came free: " << queued.ran;

    // A place the caller claimed: a task posted meanwhile starts once it is given back. (The
    // threads that ran the queued tasks give their places back a moment after.)
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(KivTestProcess::PollUntil(5, [&] { return pool.TryClaim(); }));
    }
    EXPECT_FALSE(pool.TryClaim());
    ASSERT_TRUE(pool.Post([&] { queued.Ran(); }));
    EXPECT_FALSE(queued.WaitRan(4, 100));
    pool.Release();
    EXPECT_TRUE(queued.WaitRan(4, 5000)) << "a released place did not start the queued task";
    pool.Release();
    lasting.Open();
    pool.Stop();
}
