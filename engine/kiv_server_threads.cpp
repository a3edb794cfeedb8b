// The report and timeout threads, request expiry and the CHR switch.
#include <new>

#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t THREAD_START_VALUE = 2048;
constexpr int THREAD_STOP_TIMEOUT_SEC = 2;
constexpr int TIMEOUT_CYCLE_SEC = 1;
constexpr int SWITCH_RESEND_PAUSE_SEC = 5;
} // namespace

// A call while the thread runs creates no second one and returns true, but still refreshes the
// time base.
bool KivServer::StartMsgRptProc()
{
    UpdateSystemBaseTime();
    if (m_msgRptThread != nullptr && m_msgRptThread->IsRunning()) {
        return true;
    }
    if (!InitBuffer()) {
        KIV_LOGE("InitBuffer failed");
        return false;
    }
    // StopMsgRptProc sets this flag and calls StopReading on the ring. Undoing both before the
    // thread is created keeps a restarted thread from meeting the state of the last stop.
    m_rptStopping.store(false);
    ZeRingBuffer::KivRingBuffer *ring = m_ring.load();
    if (ring == nullptr) {
        KIV_LOGE("ring buffer not set");
        return false;
    }
    ring->ResumeReading();
    m_msgRptThread.reset(new (std::nothrow) WexThreadManager::WexThread("MsgRptThread", &KivServer::MsgRptProc, this));
    if (m_msgRptThread == nullptr) {
        KIV_LOGE("Create kiv msg report thread failed");
        return false;
    }
    (void)m_msgRptThread->StartRun(THREAD_START_VALUE);
    KIV_LOGI("msg report thread started");
    return true;
}

// The flag is set before the ring is released, so a thread woken by StopReading can already see
// it. If the thread does not stop in time, the caller learns of it only from the log.
void KivServer::StopMsgRptProc()
{
    if (m_msgRptThread == nullptr || !m_msgRptThread->IsRunning()) {
        KIV_LOGE("msg report thread already stopped");
        return;
    }
    // Release the thread from its wait on the ring; queued packets are still read first.
    m_rptStopping.store(true);
    ZeRingBuffer::KivRingBuffer *ring = m_ring.load();
    if (ring != nullptr) {
        ring->StopReading();
    }
    bool stopped = m_msgRptThread->StopRun(THREAD_STOP_TIMEOUT_SEC);
    if (stopped) {
        // The receive buffer goes only once the thread cannot write into it any more.
        FreeBuffer();
    } else {
        KIV_LOGE("msg report thread still running, buffers kept");
    }
    KIV_LOGI("msg report thread stopped");
}

void KivServer::MsgRptProc(void *arg)
{
    if (arg != nullptr) {
        static_cast<KivServer *>(arg)->ProcMsgFromKernel();
    }
}

bool KivServer::StartTimeoutProc()
{
    if (m_timeoutThread != nullptr && m_timeoutThread->IsRunning()) {
        return true;
    }
    {
        // Left true from an earlier stop, the flag would end the new thread's sleeps at once, and
        // TimeoutCycle would return before its switch check.
        std::lock_guard<std::mutex> lock(m_timeoutWaitMutex);
        m_timeoutStopping = false;
    }
    m_timeoutThread.reset(new (std::nothrow) WexThreadManager::WexThread("TimeoutThread", &KivServer::TimeoutProc, this));
    if (m_timeoutThread == nullptr) {
        KIV_LOGE("Create kiv msg report thread failed");
        return false;
    }
    (void)m_timeoutThread->StartRun(THREAD_START_VALUE);
    KIV_LOGI("Timeout Manager thread started");
    return true;
}

void KivServer::StopTimeoutProc()
{
    if (m_timeoutThread == nullptr || !m_timeoutThread->IsRunning()) {
        KIV_LOGI("Timeout Manager thread already stopped");
        return;
    }
    {
        // Ends the cycle's sleep at once, so the stop completes within its limit.
        std::lock_guard<std::mutex> lock(m_timeoutWaitMutex);
        // The flag changes under the mutex the sleeper waits with; otherwise the change and the
        // notify could fall between its check and its wait and be missed. A five-second resend
        // pause would then outlast the two-second stop limit.
        m_timeoutStopping = true;
    }
    m_timeoutWaitCv.notify_all();
    (void)m_timeoutThread->StopRun(THREAD_STOP_TIMEOUT_SEC);
    KIV_LOGI("Timeout Manager thread stopped");
}

// True after the full time, false on a stop: wait_for returns the predicate's value, hence the
// negation. A spurious wake-up resumes the wait, and a flag already set returns false without
// sleeping.
bool KivServer::TimeoutSleep(int sec)
{
    std::unique_lock<std::mutex> lock(m_timeoutWaitMutex);
    return !m_timeoutWaitCv.wait_for(lock, std::chrono::seconds(sec), [this] { return m_timeoutStopping; });
}

void KivServer::TimeoutProc(void *arg)
{
    if (arg != nullptr) {
        static_cast<KivServer *>(arg)->TimeoutCycle();
    }
}

void KivServer::TimeoutCycle()
{
    ExpireRequests();
    if (!TimeoutSleep(TIMEOUT_CYCLE_SEC)) {
        return;
    }
    // ResendChrSwitchOn returns true whenever the switch is wanted on, even if the send failed, so
    // the pause spaces out failed tries too.
    if (!m_chrSwitchOk.load() && ResendChrSwitchOn()) {
        KIV_LOGI("reset chr switch");
        (void)TimeoutSleep(SWITCH_RESEND_PAUSE_SEC);
    }
}

bool KivServer::ReqInfoTimeout()
{
    // The callback answers the client with a timeout result, so a request that runs out of time
    // does not end in silence.
    m_requests.ReqInfoTimeout([this](uint32_t msgSn, const ChrReqInfo &info, uint32_t cnt) {
        (void)ProcChrReply(info.clientId, info.kitFlag, MSG_ID_RESULT, CHR_RESULT_TIMEOUT);
        KIV_LOGW("about to remove req, msgSn: %u, clientId: %u, cnt: %u", msgSn, info.clientId, cnt);
    });
    return true;
}

void KivServer::ExpireRequests()
{
    (void)ReqInfoTimeout();
    (void)GroupReqInfoTimeout();
    ReleaseIndData();
}

// The wish is stored before the send and kept if the send fails, so TimeoutCycle can try again
// later.
bool KivServer::SetChrSwitch(bool on)
{
    std::lock_guard<std::mutex> lock(m_switchMutex);
    m_switchWantedOn = on;
    return SendChrSwitch(on);
}

// Check and send share one lock with SetChrSwitch. Without it, an "off" arriving between them
// could be followed by this stale "on".
bool KivServer::ResendChrSwitchOn()
{
    std::lock_guard<std::mutex> lock(m_switchMutex);
    if (!m_switchWantedOn) {
        return false;
    }
    (void)SendChrSwitch(true);
    return true;
}

// Callers hold m_switchMutex, which keeps the order of sends equal to the order of wishes. The
// result covers the send alone; m_chrSwitchOk is not changed here.
bool KivServer::SendChrSwitch(bool on)
{
    uint8_t msg[KIV_HEADER_LEN + sizeof(ChrSwitchPayload)] = {0};
    PrepareHeader(msg, CHR_MSG_SWITCH, 0, sizeof(ChrSwitchPayload));
    ChrSwitchPayload payload {};
    payload.on = on ? 1 : 0;
    (void)memcpy_s(msg + KIV_HEADER_LEN, sizeof(msg) - KIV_HEADER_LEN, &payload, sizeof(payload));
    bool sent = SendToKernel(msg, sizeof(msg));
    KIV_LOGI("Send SetChrSwitch msg To Kernel, ret: %d", sent ? 1 : 0);
    return sent;
}

} // namespace ZeKivService
