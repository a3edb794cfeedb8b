// The AMC report thread, its start and stop, and AMC requests (0x1101).
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "engine/kiv_server.h"
#include "utils/kiv_hex_dump.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t THREAD_START_VALUE = 2048;
constexpr int THREAD_STOP_TIMEOUT_SEC = 2;
constexpr unsigned int ALLOC_RETRY_SEC = 1;
constexpr useconds_t CLOSED_PAUSE_US = 100000;
constexpr uint32_t HEX_DUMP_MAX = 256;
} // namespace

bool KivServer::StartAmcMsgRptProc()
{
    std::lock_guard<std::mutex> lock(m_amcMutex);
    if (m_amcMsgRptThread != nullptr && m_amcMsgRptThread->GetState() == WexThreadManager::THREAD_RUNNING) {
        return true;
    }
    if (!m_amcChannel.OpenVcom()) {
        KIV_LOGE("open amc channel failed");
        return false;
    }
    if (m_amcMsgRptThread == nullptr) {
        m_amcMsgRptThread.reset(new (std::nothrow) WexThreadManager::WexThread("AmcMsgRptThread",
                                                                               &KivServer::AmcMsgRptProc, this));
    }
    if (m_amcMsgRptThread == nullptr) {
        KIV_LOGE("Create kiv amc msg report thread failed");
        m_amcChannel.CloseVcom();
        return false;
    }
    if (!m_amcMsgRptThread->StartRun(THREAD_START_VALUE)) {
        // A thread whose earlier stop timed out is still delivering: no second reader.
        m_amcChannel.CloseVcom();
        return false;
    }
    KIV_LOGI("amc msg report thread started");
    return true;
}

void KivServer::StopAmcMsgRptProc()
{
    std::lock_guard<std::mutex> lock(m_amcMutex);
    if (m_amcMsgRptThread == nullptr || !m_amcMsgRptThread->IsRunning()) {
        m_amcChannel.CloseVcom();
        KIV_LOGE("amc msg report thread already stopped");
        return;
    }
    // The reader ends before its descriptor is closed: a closed number can be reused at once by
    // another descriptor, which the reader would then read from.
    m_amcChannel.WakeReader();
    if (!m_amcMsgRptThread->StopRun(THREAD_STOP_TIMEOUT_SEC)) {
        // Still inside a delivery; it reads no more (its loop is stopping and the wake stays set).
        KIV_LOGW("amc msg report thread still delivering");
    }
    m_amcChannel.CloseVcom();
    KIV_LOGI("amc msg report thread stopped");
}

void KivServer::AmcMsgRptProc(void *arg)
{
    if (arg == nullptr) {
        sleep(1);
        return;
    }
    static_cast<KivServer *>(arg)->ProcAmcMsg();
}

void KivServer::ProcAmcMsg()
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[AMC_READ_MAX]);
    if (buf == nullptr) {
        KIV_LOGE("malloc failed, errno: %d", errno);
        sleep(ALLOC_RETRY_SEC);
        return;
    }
    uint32_t received = 0;
    if (!m_amcChannel.RecvAmcMsg(buf.get(), AMC_READ_MAX, received)) {
        // Closed under a stopping loop: no busy turn before the loop ends.
        usleep(CLOSED_PAUSE_US);
        return;
    }
    if (received == 0) {
        return;
    }
    KIV_LOGD("AMC[%u] %s", received, KivLogUtil::Hex2Str(buf.get(), std::min(received, HEX_DUMP_MAX)).c_str());
    (void)Clients().SendAmcMsg(buf.get(), received);
}

void KivServer::ProcAmcReq(const uint8_t *payload, uint32_t len)
{
    (void)m_amcChannel.SendAmcMsg(payload, len);
}

} // namespace ZeKivService
