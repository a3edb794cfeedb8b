#ifndef KIV_ENGINE_AP_CHR_MANAGER_H
#define KIV_ENGINE_AP_CHR_MANAGER_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace ZeKivService {

// Accepted video-decode reports of one app.
struct MsgStatInfo {
    int64_t lastReportTime = 0;        // wall-clock seconds; 0 until the first
    std::list<int64_t> reportTimes;    // accepted reports of the last hour, oldest first
};

constexpr uint32_t AP_CHR_REPORT_HEAD_LEN = 8;
constexpr uint32_t AP_CHR_DATA_MAX = 132;
// The indication record: 44-byte head, then the alarm data.
constexpr uint32_t AP_CHR_RECORD_HEAD_LEN = 44;
constexpr uint32_t AP_CHR_RECORD_LEN = 176;
// What CheckVdecChr sees lies 8 bytes into the record; its length is dataLen + 36.
constexpr uint32_t AP_CHR_RES_OFFSET = 8;
constexpr uint32_t AP_CHR_RES_HEAD_LEN = 36;
constexpr int64_t VDEC_MIN_SPAN_SEC = 120;
constexpr int64_t VDEC_KEEP_SEC = 3600;
constexpr uint32_t VDEC_HOUR_CAP = 29;
constexpr uint32_t VDEC_HOUR_CAP_SIZE_TRENDS = 31;

// CHR records built on the application processor from video-decode reports of a fixed set of
// apps, each app rate-limited.
class ApChrManager {
public:
    // Sends one indication record (0x1006, data filter 1) to the clients.
    using IndSender = std::function<bool(const uint8_t *record, uint32_t len)>;
    using Clock = std::function<int64_t()>;

    explicit ApChrManager(IndSender sender = nullptr);
    ApChrManager(const ApChrManager &) = delete;
    ApChrManager &operator=(const ApChrManager &) = delete;

    void InitVdecDataMap();
    // The report less its KitFlag: module id, alarm id, 4 bytes, alarm data.
    void ProcApChrMsg(const uint8_t *msg, uint32_t msgLen);
    bool CheckVdecChr(const uint8_t *chrResData, uint32_t len);
    static void VdecDataKeephouse(std::list<int64_t> &reportTimes, int64_t now);
    static int64_t GetTickCount();

    // Seams: where records go, and the wall clock of the rate limits (seconds).
    void SetIndSender(IndSender sender);
    void SetWallClock(Clock clock);
    // Forgets every app's reports (tests and fuzzing reuse one engine).
    void Reset();
    bool GetStatInfo(const std::string &packName, MsgStatInfo &info);

private:
    int64_t WallSeconds();
    bool SendRecord(const uint8_t *record, uint32_t len);

    // Serialises concurrent reports so each app's record stays consistent; never held while
    // the record is sent.
    std::mutex m_mutex;
    std::map<std::string, MsgStatInfo> m_vdecDataMap;
    IndSender m_sender;
    Clock m_wallClock;
};

} // namespace ZeKivService

#endif
