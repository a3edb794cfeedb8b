#ifndef KIV_ENGINE_KIV_REQUEST_CACHE_H
#define KIV_ENGINE_KIV_REQUEST_CACHE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/kiv_chr_types.h"

namespace ZeKivService {

constexpr size_t REQ_INFO_MAX_CNT = 1000;
constexpr size_t GROUP_REQ_INFO_MAX_CNT = 100;
constexpr int64_t REQ_INFO_TIMEOUT_SEC = 5;
constexpr int64_t GROUP_REQ_INFO_TIMEOUT_SEC = 4; // expires when older than this

// The requests the engine waits on the kernel for: single requests by serial number and group
// requests by group serial number, each under its own lock.
class KivRequestCache {
public:
    // Called for each expired entry, in removal order, once the cache is unlocked again (the
    // callback may answer a client); cnt is the size before that entry's removal.
    using ReqExpired = std::function<void(uint32_t msgSn, const ChrReqInfo &info, uint32_t cnt)>;
    using GroupExpired = std::function<void(uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t cnt)>;
    // Runs on a cached group request while its cache is locked; answering true removes it.
    using GroupVisit = std::function<bool(ChrGroupReqInfo &info)>;

    // Seconds of the monotonic clock; tests put their own clock here (nullptr: the real one).
    using Clock = int64_t (*)();
    static int64_t MonotonicSeconds();
    static void SetClock(Clock clock);

    // Single requests.
    bool CacheReqInfo(uint32_t msgSn, uint32_t msgType, uint32_t clientId, const KitFlag &kitFlag,
                      const std::vector<ChrFlag> &chrFlags);
    void PutReqInfo(const ChrReqInfo &info, uint32_t msgSn);
    // Takes a request out (the report thread, one at a time); not put back before the next
    // take, it has ended.
    bool TakeReqInfo(ChrReqInfo &info, uint32_t msgSn);
    void RemoveReqInfo(uint32_t msgSn);
    // A kernel message of msgSn went out now: the request ages from its last message sent. A
    // request already answered meanwhile (during the send pause) has no age to keep.
    void MarkSent(uint32_t msgSn);
    bool GetReqInfo(uint32_t msgSn, ChrReqInfo &info);
    size_t GetReqInfoCount();
    // Send times kept: only of requests cached or taken out.
    size_t GetSendTimeCount();
    // Removes every request of at least REQ_INFO_TIMEOUT_SEC.
    void ReqInfoTimeout(const ReqExpired &expired);

    // Group requests.
    bool CacheGroupReqInfo(uint32_t groupMsgSn, uint32_t clientId, const KitFlag &kitFlag, ChrGroupHead &groupHead);
    // Takes a configuration request out of the cache.
    bool GetGroupConfigInfo(uint32_t groupMsgSn, uint32_t &clientId, uint8_t &configType, KitFlag &kitFlag);
    bool HasGroupReqInfo(uint32_t groupMsgSn);
    uint16_t GetSceneId(uint32_t groupMsgSn);
    size_t GetGroupReqInfoCount();
    // Removes every group request older than GROUP_REQ_INFO_TIMEOUT_SEC (as of now, in monotonic seconds).
    void GroupReqInfoTimeout(const GroupExpired &expired);
    void GroupReqInfoTimeout(const GroupExpired &expired, int64_t now);
    // visit on the request groupMsgSn under the lock (scene assembly); false when it is not cached.
    bool VisitGroupReqInfo(uint32_t groupMsgSn, const GroupVisit &visit);

    void Clear();

    // The flags a pending request still waits for: chrFlag answered, the count left (0 when unknown).
    static uint32_t ChrFlagKeepHouse(std::vector<ChrFlag> &chrFlags, const ChrFlag &chrFlag);
    // Joins the members of the JSON object src into the JSON object dst.
    static void UpdateJson(std::string &dst, const std::string &src);

private:
    std::mutex m_reqInfoMutex;
    std::map<uint32_t, ChrReqInfo> m_reqInfos;
    // Last send time of requests still being sent; kept apart so that a request taken out by the
    // report thread meanwhile does not lose it.
    std::map<uint32_t, int64_t> m_lastSent;
    // The request last taken out, until it is put back or the next one is taken.
    bool m_takenOut = false;
    uint32_t m_takenSn = 0;
    std::mutex m_groupReqInfoMutex;
    std::unordered_map<uint32_t, ChrGroupReqInfo> m_groupReqInfos;
};

} // namespace ZeKivService

#endif
