/*
 * Runs a routine repeatedly on a pthread and stops it cooperatively, between two calls of the
 * routine. The owner and the thread share one record: its state carries the request to go on or
 * stop, while its running flag tells whether the loop has ended. StartRun sets both and creates
 * the thread, StopRun changes the state and polls the flag, and JoinFinished reclaims a thread
 * whose loop is over.
 */
#include "utils/wex_thread.h"

#include <unistd.h>

#include <cerrno>

#include <new>
#include <utility>

#include "utils/kiv_logger.h"

namespace WexThreadManager {
namespace {
// 20 polls of 50000 microseconds make one second, so the two values must change together.
constexpr useconds_t STOP_POLL_US = 50000;
constexpr int STOP_POLLS_PER_SEC = 20;
// Linux allows 16 bytes for a thread name including the terminator, and pthread_setname_np rejects
// longer ones.
constexpr size_t THREAD_NAME_MAX = 15;
} // namespace

WexThread::WexThread(std::string name, ThreadRoutine routine, void *routineArg)
    : m_name(std::move(name)), m_loop(std::make_shared<LoopRecord>())
{
    m_loop->routine = routine;
    m_loop->routineArg = routineArg;
}

WexThread::~WexThread()
{
    if (!m_joinable) {
        return;
    }
    if (m_loop->running.load()) {
        // Never block here: the loop ends by itself after its current routine call.
        int32_t running = THREAD_RUNNING;
        // Only RUNNING is replaced, so a STOPPED just stored by the loop is kept.
        m_loop->state.compare_exchange_strong(running, THREAD_STOPPING);
        KIV_LOGW("Thread still running at destruction, detached: %s", m_name.c_str());
        pthread_detach(m_tid);
    } else {
        pthread_join(m_tid, nullptr);
    }
    m_joinable = false;
}

void *WexThread::ThreadLoop(void *record)
{
    // The thread owns one reference to the record for its whole life.
    auto *owned = static_cast<std::shared_ptr<LoopRecord> *>(record);
    std::shared_ptr<LoopRecord> loop = std::move(*owned);
    delete owned;
    while (loop->state.load() == THREAD_RUNNING) {
        loop->routine(loop->routineArg);
    }
    loop->state.store(THREAD_STOPPED);
    // Cleared last: whoever reads false finds the state already STOPPED, and a join has only the
    // return left to wait for.
    loop->running.store(false);
    return nullptr;
}

// Joins a thread whose loop has ended; a thread still inside its routine is left alone.
void WexThread::JoinFinished()
{
    if (m_joinable && !m_loop->running.load()) {
        // A thread cannot join itself, so it is detached and its resources are released when it
        // exits.
        if (!pthread_equal(m_tid, pthread_self())) {
            pthread_join(m_tid, nullptr);
        } else {
            pthread_detach(m_tid);
        }
        m_joinable = false;
    }
}

bool WexThread::StartRun(uint32_t value)
{
    if (m_loop->state.load() == THREAD_RUNNING) {
        KIV_LOGI("Thread already started: %s", m_name.c_str());
        return true;
    }
    // Setting RUNNING now would revive the old loop beside a new one on the same record.
    if (m_loop->running.load()) {
        // An earlier stop timed out and its loop is still inside the routine.
        KIV_LOGE("Thread still stopping: %s", m_name.c_str());
        return false;
    }
    JoinFinished();
    m_startArg = value;
    // Both are set before creation, because the new loop exits at once unless it reads RUNNING.
    m_loop->state.store(THREAD_RUNNING);
    m_loop->running.store(true);
    auto *handOver = new (std::nothrow) std::shared_ptr<LoopRecord>(m_loop);
    int ret = (handOver == nullptr) ? ENOMEM : pthread_create(&m_tid, nullptr, &WexThread::ThreadLoop, handOver);
    if (ret != 0) {
        // No thread took over the heap copy, so it is freed here; deleting null is harmless.
        delete handOver;
        KIV_LOGE("Thread created failed: %s", m_name.c_str());
        m_loop->state.store(THREAD_STOPPED);
        m_loop->running.store(false);
        return false;
    }
    m_joinable = true;
    pthread_setname_np(m_tid, m_name.substr(0, THREAD_NAME_MAX).c_str());
    // Log text kept letter for letter (log readers match it).
    KIV_LOGI("Create thread scceed: %s, tid: %u", m_name.c_str(), static_cast<unsigned int>(m_tid));
    return true;
}

// Waits about timeoutSec at most: 2 gives 40 polls of 50 ms. Zero or less only requests the stop
// and checks once. After false the state stays STOPPING, so the loop still ends after its current
// call and a later StopRun or StartRun can join it.
bool WexThread::StopRun(int timeoutSec)
{
    if (m_loop->state.load() == THREAD_STOPPED) {
        KIV_LOGI("Thread already stopped: %s", m_name.c_str());
        JoinFinished();
        return true;
    }
    m_loop->state.store(THREAD_STOPPING);
    KIV_LOGI("Thread stopping: %s", m_name.c_str());
    if (m_loop->running.load() && timeoutSec >= 1) {
        for (int i = 0; i < timeoutSec * STOP_POLLS_PER_SEC; ++i) {
            usleep(STOP_POLL_US);
            if (!m_loop->running.load()) {
                break;
            }
        }
    }
    if (m_loop->running.load()) {
        KIV_LOGI("Stop thread timeout: %s", m_name.c_str());
        return false;
    }
    JoinFinished();
    KIV_LOGI("Thread stopped: %s", m_name.c_str());
    return true;
}

} // namespace WexThreadManager
