// Group requests: kernel replies, expiry of scene and configuration requests, indication expiry.
#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

// Handles replies whose msgSn matched no single request. Only a configuration reply leads to a
// message to the client here; replies to scene queries are just logged when they report a failure.
bool KivServer::ProcGroupChrReply(const ChrReply &reply)
{
    if (m_configXmlParser.IsEmpty() || m_requests.GetSceneId(reply.msgSn) == 0) {
        KIV_LOGE("reqInfo not found, msgSn: %u, msgType: 0x%x, result: %d", reply.msgSn, reply.msgType,
                 static_cast<int>(reply.result));
        return false;
    }
    uint16_t sceneId = m_requests.GetSceneId(reply.msgSn);
    // The module id fills the upper 32 bits and the alm id the lower ones: 2 and 5 give
    // 0x200000005. The key serves only the logs here.
    uint64_t msgKey = (static_cast<uint64_t>(reply.moduleId) << 32) | reply.almId;
    if (reply.msgType == CHR_MSG_REPLY_FAIL) {
        KIV_LOGE("reply failed[0x%x], msgType: 0x%x, groupMsgSn: %u, msgKey: 0x%lx, sceneId: %u", 1u, reply.msgType,
                 reply.msgSn, static_cast<unsigned long>(msgKey), static_cast<uint32_t>(sceneId));
        // Counts as handled, because one refused message does not end the group; the request is
        // left to completion or expiry.
        return true;
    }
    // This reply type is taken as the answer to a configuration request, whose client, kit flag
    // and config type come from the cache.
    if (reply.msgType == CHR_MSG_REPLY) {
        GroupConfigCnf cnf {};
        uint32_t clientId = 0;
        if (!m_requests.GetGroupConfigInfo(reply.msgSn, clientId, cnf.configType, cnf.kitFlag)) {
            // Log text kept letter for letter (log readers match it).
            KIV_LOGE("GetGroupConfigInfo fialed, msgSn: %u, msgType: 0x%x, result: %d", reply.msgSn, reply.msgType,
                     static_cast<int>(reply.result));
            return false;
        }
        cnf.result = reply.result;
        return Clients().SendCnfMsg(clientId, MSG_ID_GROUP_CONFIG_CNF, reinterpret_cast<const uint8_t *>(&cnf), sizeof(cnf), "");
    }
    if (reply.result != 0) {
        KIV_LOGE("reply failed[0x%x], msgType: 0x%x, groupMsgSn: %u, msgKey: 0x%lx, sceneId: %u", reply.result,
                 reply.msgType, reply.msgSn, static_cast<unsigned long>(msgKey), static_cast<uint32_t>(sceneId));
    }
    return true;
}

bool KivServer::ProcGroupChrReply(uint32_t clientId, GroupQueryCnf groupQueryCnf, uint32_t msgId)
{
    return Clients().SendCnfMsg(clientId, msgId, reinterpret_cast<const uint8_t *>(&groupQueryCnf), sizeof(groupQueryCnf), "");
}

// Uses the current monotonic time; the other overload takes the time as a parameter, so expiry can
// be run for a chosen moment.
bool KivServer::GroupReqInfoTimeout()
{
    return GroupReqInfoTimeout(MonotonicSeconds());
}

bool KivServer::GroupReqInfoTimeout(int64_t now)
{
    // Expired requests are assembled under the cache's lock, as on completion, and delivered after it.
    std::vector<KivOutMsg> outs;
    m_requests.GroupReqInfoTimeout(
        [this, &outs](uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t cnt) {
            // A configuration request assembles nothing and so ends with the timeout result.
            outs.push_back(AssembleGroupResult(groupMsgSn, info, ZE_FUNC_FILTER_RAW));
            KIV_LOGI("about to remove group req, sceneId: %u, groupMsgSn: %u, clientId: %u, curr sn cnt: %u",
                     static_cast<uint32_t>(info.groupHead.msgInfo.sceneId), groupMsgSn, info.clientId, cnt);
        },
        now);
    // One failed delivery does not keep the other expired requests from being answered.
    for (const KivOutMsg &out : outs) {
        (void)Deliver(out);
    }
    return true;
}

// Takes its time from the same clock function as the expiry of group requests.
void KivServer::ReleaseIndData()
{
    m_indCache.Expire(static_cast<uint64_t>(MonotonicSeconds()));
}

} // namespace ZeKivService
