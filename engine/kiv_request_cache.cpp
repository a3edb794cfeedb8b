/*
 * Tracks requests from the moment they are sent towards the kernel until they are answered or grow
 * too old. Single requests are cached, taken out when an answer arrives, and put back while more
 * is awaited; their send times sit in a second map so that a request keeps its age while it is
 * out. Group requests stay in their map and are worked on in place through a visitor. Each family
 * has its own mutex, and no method holds both at once. Expiry moves old entries to a local list
 * under the lock and reports them after unlocking.
 */
#include "engine/kiv_request_cache.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include "engine/config_types.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

namespace {
// Atomic because every thread that stamps or ages a request reads it without a lock.
std::atomic<KivRequestCache::Clock> g_clock {nullptr};
} // namespace

void KivRequestCache::SetClock(Clock clock)
{
    g_clock.store(clock);
}

int64_t KivRequestCache::MonotonicSeconds()
{
    Clock clock = g_clock.load();
    if (clock != nullptr) {
        return clock();
    }
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The bound is tested before the serial number is looked up, so a full cache refuses even a number
// it already holds. Below the bound, a repeated msgSn silently replaces the earlier request,
// whereas CacheGroupReqInfo refuses duplicates.
bool KivRequestCache::CacheReqInfo(uint32_t msgSn, uint32_t msgType, uint32_t clientId, const KitFlag &kitFlag,
                                   const std::vector<ChrFlag> &chrFlags)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    auto cnt = static_cast<unsigned int>(m_reqInfos.size());
    if (m_reqInfos.size() >= REQ_INFO_MAX_CNT) {
        KIV_LOGW("req ignored, msgSn: %u, clientId: %u, cnt: %u", msgSn, clientId, cnt);
        return false;
    }
    ChrReqInfo info;
    info.clientId = clientId;
    info.reqTime = MonotonicSeconds();
    info.kitFlag = kitFlag;
    info.msgType = msgType;
    info.chrFlags = chrFlags;
    m_reqInfos[msgSn] = std::move(info);
    KIV_LOGD("req cached, msgSn: %u, clientId: %u, cnt: %u", msgSn, clientId,
             static_cast<unsigned int>(m_reqInfos.size()));
    return true;
}

// Puts a request back with the reqTime it carries, so its age does not start again. The bound is
// not applied here: with 1000 entries, one taken out and a new one cached meanwhile, the return
// makes 1001 rather than losing a request already in progress.
void KivRequestCache::PutReqInfo(const ChrReqInfo &info, uint32_t msgSn)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    m_reqInfos[msgSn] = info;
    // The map entry itself now vouches for the send time, so the marker is no longer needed.
    if (m_takenOut && m_takenSn == msgSn) {
        m_takenOut = false;
    }
}

// On a miss, info and the taken marker stay as they were. On a hit, the send time of msgSn is left
// in place, so a later PutReqInfo finds the age intact.
bool KivRequestCache::TakeReqInfo(ChrReqInfo &info, uint32_t msgSn)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    auto it = m_reqInfos.find(msgSn);
    if (it == m_reqInfos.end()) {
        return false;
    }
    info = std::move(it->second);
    m_reqInfos.erase(it);
    // The one taken before and not put back was answered for good: its send time goes, else
    // every query would leave one behind for the expiry cycle to sweep, under this lock.
    if (m_takenOut && m_takenSn != msgSn && m_reqInfos.find(m_takenSn) == m_reqInfos.end()) {
        m_lastSent.erase(m_takenSn);
    }
    m_takenOut = true;
    m_takenSn = msgSn;
    return true;
}

void KivRequestCache::RemoveReqInfo(uint32_t msgSn)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    m_reqInfos.erase(msgSn);
    m_lastSent.erase(msgSn);
}

void KivRequestCache::MarkSent(uint32_t msgSn)
{
    // Read before the lock, so waiting for the mutex does not make the message look younger than
    // it is.
    int64_t now = MonotonicSeconds();
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    // Cached or currently taken out are the two states in which a send time is still of use. In
    // any other case a leftover time is dropped instead of renewed.
    if (m_reqInfos.find(msgSn) == m_reqInfos.end() && !(m_takenOut && m_takenSn == msgSn)) {
        m_lastSent.erase(msgSn);
        return;
    }
    m_lastSent[msgSn] = now;
}

bool KivRequestCache::GetReqInfo(uint32_t msgSn, ChrReqInfo &info)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    auto it = m_reqInfos.find(msgSn);
    if (it == m_reqInfos.end()) {
        return false;
    }
    info = it->second;
    return true;
}

size_t KivRequestCache::GetReqInfoCount()
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    return m_reqInfos.size();
}

size_t KivRequestCache::GetSendTimeCount()
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    return m_lastSent.size();
}

void KivRequestCache::ReqInfoTimeout(const ReqExpired &expired)
{
    struct Expired {
        uint32_t msgSn;
        ChrReqInfo info;
        uint32_t cnt;
    };
    std::vector<Expired> gone;
    int64_t now = MonotonicSeconds();
    {
        std::lock_guard<std::mutex> lock(m_reqInfoMutex);
        for (auto it = m_reqInfos.begin(); it != m_reqInfos.end();) {
            auto sent = m_lastSent.find(it->first);
            // The later of the two times counts. Cached at 100 and last sent at 103, a request is
            // kept at 107 (age 4) and expires at 108 (age 5). A send time later than now gives a
            // negative age, which also keeps the request.
            int64_t since = (sent == m_lastSent.end()) ? it->second.reqTime : std::max(it->second.reqTime, sent->second);
            if (now - since < REQ_INFO_TIMEOUT_SEC) {
                ++it;
                continue;
            }
            // The size is read before the erase, so cnt includes the entry itself: three expiring
            // out of ten report 10, 9 and 8.
            gone.push_back({it->first, std::move(it->second), static_cast<uint32_t>(m_reqInfos.size())});
            it = m_reqInfos.erase(it);
        }
        // Send times of requests that ended (or are out with the report thread) long enough ago.
        for (auto it = m_lastSent.begin(); it != m_lastSent.end();) {
            // Requests erased by the loop above no longer count as cached. Their send times are at
            // least as old as the limit, so they leave in this same pass.
            bool cached = m_reqInfos.find(it->first) != m_reqInfos.end();
            it = (!cached && now - it->second >= REQ_INFO_TIMEOUT_SEC) ? m_lastSent.erase(it) : std::next(it);
        }
    }
    for (const Expired &e : gone) {
        // Without a callback the entries are removed all the same, just not reported.
        if (expired) {
            expired(e.msgSn, e.info, e.cnt);
        }
    }
}

// Moves the confirmation data out of groupHead, but only on success; a refused call leaves the
// caller's head untouched, so it can still be used to answer the client.
bool KivRequestCache::CacheGroupReqInfo(uint32_t groupMsgSn, uint32_t clientId, const KitFlag &kitFlag,
                                        ChrGroupHead &groupHead)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto cnt = static_cast<unsigned int>(m_groupReqInfos.size());
    if (m_groupReqInfos.size() >= GROUP_REQ_INFO_MAX_CNT) {
        KIV_LOGW("group req ignored, msgSn: %u, clientId: %u, cnt: %u", groupMsgSn, clientId, cnt);
        return false;
    }
    // Overwriting would drop the pending request of another client without an answer.
    if (m_groupReqInfos.find(groupMsgSn) != m_groupReqInfos.end()) {
        KIV_LOGE("Duplicate msgSn, clientId: %u, msgSn: %u, cnt: %u", clientId, groupMsgSn, cnt);
        return false;
    }
    ChrGroupReqInfo info;
    info.clientId = clientId;
    info.reqTime = MonotonicSeconds();
    info.kitFlag = kitFlag;
    info.groupHead.msgInfo = groupHead.msgInfo;
    info.groupHead.msgTotal = groupHead.msgTotal;
    info.groupHead.isSceneQuery = groupHead.isSceneQuery;
    info.groupHead.cnfDatas = std::move(groupHead.cnfDatas);
    // A moved-from container has no specified content; clearing makes it definitely empty for the
    // caller.
    groupHead.cnfDatas.clear();
    m_groupReqInfos.emplace(groupMsgSn, std::move(info));
    KIV_LOGD("group req cached, clientId: %u, msgSn: %u, cnt: %u", clientId, groupMsgSn,
             static_cast<unsigned int>(m_groupReqInfos.size()));
    return true;
}

bool KivRequestCache::GetGroupConfigInfo(uint32_t groupMsgSn, uint32_t &clientId, uint8_t &configType,
                                         KitFlag &kitFlag)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto it = m_groupReqInfos.find(groupMsgSn);
    if (it == m_groupReqInfos.end()) {
        return false;
    }
    uint32_t word = it->second.groupHead.ConfigTypeWord();
    // The whole word is compared before its low byte is taken, so a word that merely shares that
    // byte is refused. A refused request stays cached and the outputs keep their values.
    if (word != PRIORITY_CONFIG_TYPE && word != BLACK_LIST_CONFIG_TYPE) {
        KIV_LOGE("invalid configType: %u, groupSn: %u", word, groupMsgSn);
        return false;
    }
    configType = static_cast<uint8_t>(word & 0xFF);
    clientId = it->second.clientId;
    kitFlag = it->second.kitFlag;
    m_groupReqInfos.erase(it);
    return true;
}

bool KivRequestCache::HasGroupReqInfo(uint32_t groupMsgSn)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    return m_groupReqInfos.find(groupMsgSn) != m_groupReqInfos.end();
}

// Returns 0 when the request is not cached, which a caller cannot tell from a stored scene id of
// 0.
uint16_t KivRequestCache::GetSceneId(uint32_t groupMsgSn)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto it = m_groupReqInfos.find(groupMsgSn);
    return (it == m_groupReqInfos.end()) ? 0 : it->second.groupHead.msgInfo.sceneId;
}

size_t KivRequestCache::GetGroupReqInfoCount()
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    return m_groupReqInfos.size();
}

// The result says whether the request was found, not whether it was removed. The mutex is not
// recursive, so visit must not call another group method of this cache; it would deadlock.
bool KivRequestCache::VisitGroupReqInfo(uint32_t groupMsgSn, const GroupVisit &visit)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto it = m_groupReqInfos.find(groupMsgSn);
    if (it == m_groupReqInfos.end()) {
        return false;
    }
    if (visit && visit(it->second)) {
        m_groupReqInfos.erase(it);
    }
    return true;
}

void KivRequestCache::GroupReqInfoTimeout(const GroupExpired &expired)
{
    GroupReqInfoTimeout(expired, MonotonicSeconds());
}

void KivRequestCache::GroupReqInfoTimeout(const GroupExpired &expired, int64_t now)
{
    struct Expired {
        uint32_t groupMsgSn;
        ChrGroupReqInfo info;
        uint32_t cnt;
    };
    std::vector<Expired> gone;
    {
        std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
        for (auto it = m_groupReqInfos.begin(); it != m_groupReqInfos.end();) {
            // The limit itself still counts as young: a request of second 100 survives at 104 and
            // goes at 105.
            if (now - it->second.reqTime <= GROUP_REQ_INFO_TIMEOUT_SEC) {
                ++it;
                continue;
            }
            gone.push_back({it->first, std::move(it->second), static_cast<uint32_t>(m_groupReqInfos.size())});
            it = m_groupReqInfos.erase(it);
        }
    }
    for (const Expired &e : gone) {
        if (expired) {
            expired(e.groupMsgSn, e.info, e.cnt);
        }
    }
}

// Drops everything without running the expiry callbacks. The locks are taken one after the other,
// so this adds no lock order between them.
void KivRequestCache::Clear()
{
    {
        std::lock_guard<std::mutex> lock(m_reqInfoMutex);
        m_reqInfos.clear();
        m_lastSent.clear();
        // Otherwise MarkSent could still record a send time for a request taken out before the
        // clearing.
        m_takenOut = false;
    }
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    m_groupReqInfos.clear();
}

// Removes every flag equal to chrFlag, so a flag listed twice is settled by one answer. Since 0
// means both "all answered" and "not found", a caller that must tell them apart has to look at
// whether chrFlags is empty.
uint32_t KivRequestCache::ChrFlagKeepHouse(std::vector<ChrFlag> &chrFlags, const ChrFlag &chrFlag)
{
    size_t before = chrFlags.size();
    chrFlags.erase(std::remove(chrFlags.begin(), chrFlags.end(), chrFlag), chrFlags.end());
    if (chrFlags.size() == before) {
        KIV_LOGE("ChrFlagKeepHouse, chrFlag not found, almId: %u", static_cast<uint32_t>(chrFlag.almId));
        return 0;
    }
    return static_cast<uint32_t>(chrFlags.size());
}

// Works on the text without parsing it: {"a":1} and {"b":2} lose the closing and the opening brace
// at the seam and become {"a":1,"b":2}. Two non-empty texts must therefore each be an object with
// at least one member and no blanks around the braces.
void KivRequestCache::UpdateJson(std::string &dst, const std::string &src)
{
    if (dst.empty()) {
        dst = src;
        return;
    }
    if (src.empty()) {
        return;
    }
    dst.pop_back();
    dst += ',';
    dst.append(src, 1, std::string::npos);
}

} // namespace ZeKivService
