// AP-side video-decode CHR records: the app table, the rate limits and the indication record.
#include "engine/ap_chr_manager.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>

#include "securec.h"
#include "utils/kiv_logger.h"
#include "v1_0/kiv_byte_order.h"

namespace ZeKivService {
namespace {
// The apps whose decoder reports are passed on (deployment configuration, listed in the
// engine's README).
const char *const VDEC_APPS[] = {
    "com.example.video1", // on-demand video player
    "com.example.video2", // short-video feed
    "com.example.video3", // video calls
    "com.example.video4", // offline video downloads and playback
    "com.example.live1",  // live-streaming viewer
    "com.example.live2",  // live sports streams
    "com.example.live3",  // live TV channels
};

constexpr uint32_t IND_MSG_TYPE = 9;
constexpr uint16_t VDEC_ALM_FULL = 1;
constexpr uint16_t VDEC_ALM_SHORT = 2;
// Both minimum lengths include the 36-byte head, so the full kind needs at least 132 bytes of
// alarm data and the short kind 88.
constexpr uint32_t VDEC_FULL_MIN_LEN = 168;
constexpr uint32_t VDEC_SHORT_MIN_LEN = 124;
// Counted from the start of the alarm data. The four bytes end at 120, within the 132 that the
// full kind guarantees but beyond the short kind's 88.
constexpr uint32_t SIZE_TRENDS_OFFSET = 116;
// Within the record from offset 8: almId at 18, the alarm data at 36.
constexpr uint32_t RES_ALM_ID_OFFSET = 18;

// Record offsets.
constexpr uint32_t REC_MSG_TYPE = 8;
constexpr uint32_t REC_MSG_LEN = 16;
constexpr uint32_t REC_MODULE_ID = 20;
constexpr uint32_t REC_ALM_ID = 26;
constexpr uint32_t REC_TIME_STAMP = 32;
constexpr uint32_t REC_DATA_LEN = 40;
// The stored message length counts from the module id at 20 to the end of the head at 44, which is
// 24 bytes, plus the data: 100 data bytes give 124.
constexpr uint32_t REC_MSG_LEN_EXTRA = 24;

int64_t RealWallSeconds()
{
    // Zeroed first, so a failed call yields 0 and not a random time.
    struct timeval tv {};
    (void)gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
}
} // namespace

ApChrManager::ApChrManager(IndSender sender) : m_sender(std::move(sender)), m_wallClock(RealWallSeconds)
{
    InitVdecDataMap();
}

void ApChrManager::InitVdecDataMap()
{
    // The table gets its keys here and nowhere else; reports are only looked up in it, so unknown
    // names cannot make it grow.
    for (const char *name : VDEC_APPS) {
        m_vdecDataMap.emplace(name, MsgStatInfo {});
    }
}

void ApChrManager::SetIndSender(IndSender sender)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sender = std::move(sender);
}

void ApChrManager::SetWallClock(Clock clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty clock restores the real one, so m_wallClock can always be called.
    m_wallClock = clock ? std::move(clock) : Clock(RealWallSeconds);
}

void ApChrManager::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clears the statistics but keeps the keys; without them every report would be ignored.
    for (auto &entry : m_vdecDataMap) {
        entry.second = MsgStatInfo {};
    }
}

// Copies the entry out under the lock; when the name is unknown, info is left untouched.
bool ApChrManager::GetStatInfo(const std::string &packName, MsgStatInfo &info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_vdecDataMap.find(packName);
    if (it == m_vdecDataMap.end()) {
        return false;
    }
    info = it->second;
    return true;
}

int64_t ApChrManager::GetTickCount()
{
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds: 5 s and 250000000 ns give 5250. This monotonic time goes into the record,
    // while the rate limits use the wall clock.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t ApChrManager::WallSeconds()
{
    // CheckVdecChr calls this with m_mutex held, so a clock passed to SetWallClock must not call
    // back into this object: the mutex is not recursive.
    return m_wallClock();
}

bool ApChrManager::SendRecord(const uint8_t *record, uint32_t len)
{
    IndSender sender;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock and called outside it, so a slow sender does not block other
        // reports and may itself call this object. A sender that has just been replaced can still
        // receive a record.
        sender = m_sender;
    }
    if (!sender) {
        KIV_LOGE("no client sink, vdec record dropped, msgLen: %u", len);
        return false;
    }
    return sender(record, len);
}

// Builds the whole record first and then lets CheckVdecChr decide, since the check reads the alarm
// id and data from the record. A refused record is simply freed.
void ApChrManager::ProcApChrMsg(const uint8_t *msg, uint32_t msgLen)
{
    if (msg == nullptr || msgLen < AP_CHR_REPORT_HEAD_LEN) {
        KIV_LOGE("invalid msg, msgLen: %u", msgLen);
        return;
    }
    // The trailing parentheses zero the buffer, so head bytes that are not written below go out as
    // 0.
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[AP_CHR_RECORD_LEN]());
    if (record == nullptr) {
        KIV_LOGE("allocate resource failed");
        return;
    }
    uint8_t *rec = record.get();
    // Cannot wrap, because the length test above ensures msgLen covers the head.
    uint32_t dataLen = msgLen - AP_CHR_REPORT_HEAD_LEN;
    uint16_t moduleId = ReadLe16(msg);
    uint16_t almId = ReadLe16(msg + 2);
    int64_t tick = GetTickCount();
    WriteLe32(rec + REC_MSG_TYPE, IND_MSG_TYPE);
    WriteLe32(rec + REC_MSG_LEN, dataLen + REC_MSG_LEN_EXTRA);
    WriteLe32(rec + REC_MODULE_ID, moduleId);
    WriteLe16(rec + REC_ALM_ID, almId);
    // The 64-bit tick is written low half first, which makes bytes 32 to 39 one little-endian
    // value.
    WriteLe32(rec + REC_TIME_STAMP, static_cast<uint32_t>(static_cast<uint64_t>(tick)));
    WriteLe32(rec + REC_TIME_STAMP + 4, static_cast<uint32_t>(static_cast<uint64_t>(tick) >> 32));
    WriteLe32(rec + REC_DATA_LEN, dataLen);
    // AP_CHR_DATA_MAX bounds the copy: longer data makes memcpy_s fail, and the report is dropped
    // without counting against the app's limits.
    int err = memcpy_s(rec + AP_CHR_RECORD_HEAD_LEN, AP_CHR_DATA_MAX, msg + AP_CHR_REPORT_HEAD_LEN, dataLen);
    if (err != EOK) {
        KIV_LOGE("memcpy_s failed, err: %d", err);
        return;
    }
    KIV_LOGI("vdecMsg, msgType: %u, msgLen: %u, moduleId: %u, almId: %u, lowSlice: %u, almLength: %u", IND_MSG_TYPE,
             dataLen + REC_MSG_LEN_EXTRA, moduleId, almId, static_cast<uint32_t>(tick), dataLen);
    // The check also books the report, so one that is accepted but then fails to send still uses
    // up part of the app's allowance.
    if (CheckVdecChr(rec + AP_CHR_RES_OFFSET, dataLen + AP_CHR_RES_HEAD_LEN)) {
        (void)SendRecord(rec, dataLen + AP_CHR_RECORD_HEAD_LEN);
    }
}

// Not a pure test: true means the report has been entered in the app's statistics, so call it once
// per report.
bool ApChrManager::CheckVdecChr(const uint8_t *chrResData, uint32_t len)
{
    if (chrResData == nullptr || len < AP_CHR_RES_HEAD_LEN) {
        KIV_LOGW("invalid vdec, msgLen: %u, almId: %u", len, 0u);
        return false;
    }
    uint16_t almId = ReadLe16(chrResData + RES_ALM_ID_OFFSET);
    // Kind and length must match: an alarm id of 1 with 130 bytes is refused although the short
    // kind would accept that length.
    bool full = almId == VDEC_ALM_FULL && len >= VDEC_FULL_MIN_LEN;
    bool shortKind = almId == VDEC_ALM_SHORT && len >= VDEC_SHORT_MIN_LEN;
    if (!full && !shortKind) {
        KIV_LOGW("invalid vdec, msgLen: %u, almId: %u", len, almId);
        return false;
    }
    const uint8_t *data = chrResData + AP_CHR_RES_HEAD_LEN;
    uint32_t dataLen = len - AP_CHR_RES_HEAD_LEN;
    // A name without a zero byte ends with the alarm data.
    size_t nameLen = strnlen(reinterpret_cast<const char *>(data), dataLen);
    std::string packName(reinterpret_cast<const char *>(data), nameLen);
    // The short kind has no such field; its 0 selects VDEC_HOUR_CAP below.
    uint32_t sizeTrends = full ? ReadLe32(data + SIZE_TRENDS_OFFSET) : 0;

    // Held from the lookup to the update, so two reports arriving together cannot both pass on the
    // same count.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_vdecDataMap.find(packName);
    if (it == m_vdecDataMap.end()) {
        KIV_LOGI("vdec msg ignored, packName: %s", packName.c_str());
        return false;
    }
    MsgStatInfo &stat = it->second;
    int64_t now = WallSeconds();
    // If the wall clock was set back, say from 160 to 100, the difference of -60 becomes a huge
    // unsigned value and passes the span test, so the app is not blocked until the clock catches
    // up.
    uint64_t spanSec = static_cast<uint64_t>(now - stat.lastReportTime);
    // Expired times must go before the count is taken, or old reports would use up the cap.
    VdecDataKeephouse(stat.reportTimes, now);
    if (spanSec < static_cast<uint64_t>(VDEC_MIN_SPAN_SEC)) {
        KIV_LOGI("vdec msg ignored, spanSec: %lu", static_cast<unsigned long>(spanSec));
        return false;
    }
    auto curHourCnt = static_cast<uint32_t>(stat.reportTimes.size());
    uint32_t cap = sizeTrends == 0 ? VDEC_HOUR_CAP : VDEC_HOUR_CAP_SIZE_TRENDS;
    // The count does not yet include this report, so exactly cap reports fit in the window and the
    // next is refused.
    if (curHourCnt >= cap) {
        KIV_LOGI("vdec msg ignored, sizeTrends: %u, curHourCnt: %u", sizeTrends, curHourCnt);
        return false;
    }
    KIV_LOGI("vdec msg matched, packName: %s, spanSec: %lu, curHourCnt: %u", packName.c_str(),
             static_cast<unsigned long>(spanSec), curHourCnt);
    // Refused reports are not entered, so a stream of them does not prolong the wait.
    stat.reportTimes.push_back(now);
    stat.lastReportTime = now;
    return true;
}

void ApChrManager::VdecDataKeephouse(std::list<int64_t> &reportTimes, int64_t now)
{
    // Walks the whole list and does not stop at the first recent entry, because a clock that was
    // set back can leave the times out of order.
    for (auto it = reportTimes.begin(); it != reportTimes.end();) {
        // An entry exactly VDEC_KEEP_SEC old is kept and still counts; one second more and it
        // goes.
        if (now - *it > VDEC_KEEP_SEC) {
            KIV_LOGI("VdecDataKeephouse: %lu", static_cast<unsigned long>(*it));
            // erase returns the following element, so the iterator is advanced by hand only in the
            // other branch.
            it = reportTimes.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace ZeKivService
