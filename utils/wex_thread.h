#ifndef KIV_UTILS_WEX_THREAD_H
#define KIV_UTILS_WEX_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace WexThreadManager {

using ThreadRoutine = void (*)(void *);

enum WexThreadState : int32_t {
    THREAD_NEW = 0,
    THREAD_RUNNING = 1,
    THREAD_STOPPING = 2,
    THREAD_STOPPED = 3,
};

// One thread calling a routine over and over until it is stopped.
class WexThread {
public:
    WexThread(std::string name, ThreadRoutine routine, void *routineArg);
    ~WexThread();
    WexThread(const WexThread &) = delete;
    WexThread &operator=(const WexThread &) = delete;

    bool StartRun(uint32_t value);
    bool StopRun(int timeoutSec);

    int32_t GetState() const { return m_loop->state.load(); }
    bool IsRunning() const { return m_loop->running.load(); }
    const std::string &GetName() const { return m_name; }

private:
    // Shared with the thread so that a loop detached by the destructor never touches freed memory.
    struct LoopRecord {
        ThreadRoutine routine;
        void *routineArg;
        std::atomic<bool> running {false};
        std::atomic<int32_t> state {THREAD_NEW};
    };

    static void *ThreadLoop(void *record);
    void JoinFinished();

    pthread_t m_tid {};
    std::string m_name;
    uint32_t m_startArg = 0;
    bool m_joinable = false;
    std::shared_ptr<LoopRecord> m_loop;
};

} // namespace WexThreadManager

#endif
