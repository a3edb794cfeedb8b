// Group requests: kernel replies, expiry of scene and configuration requests, indication expiry.
#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

bool KivServer::ProcGroupChrReply(const ChrReply &reply)
{
    if (m_configXmlParser.IsEmpty() || GetSceneId(reply.msgSn) == 0) {
        KIV_LOGE("reqInfo not found, msgSn: %u, msgType: 0x%x, result: %d", reply.msgSn, reply.msgType,
                 static_cast<int>(reply.result));
        return false;
    }
    uint16_t sceneId = GetSceneId(reply.msgSn);
    uint64_t msgKey = (static_cast<uint64_t>(reply.moduleId) << 32) | reply.almId;
    if (reply.msgType == CHR_MSG_REPLY_FAIL) {
        KIV_LOGE("reply failed[0x%x], msgType: 0x%x, groupMsgSn: %u, msgKey: 0x%lx, sceneId: %u", 1u, reply.msgType,
                 reply.msgSn, static_cast<unsigned long>(msgKey), static_cast<uint32_t>(sceneId));
        return true;
    }
    if (reply.msgType == CHR_MSG_REPLY) {
        GroupConfigCnf cnf {};
        uint32_t clientId = 0;
        if (!GetGroupConfigInfo(reply.msgSn, clientId, cnf.configType, cnf.kitFlag)) {
            KIV_LOGE("GetGroupConfigInfo fialed, msgSn: %u, msgType: 0x%x, result: %d", reply.msgSn, reply.msgType,
                     static_cast<int>(reply.result));
            return false;
        }
        cnf.result = reply.result;
        return DeliverCnf(clientId, MSG_ID_GROUP_CONFIG_CNF, reinterpret_cast<const uint8_t *>(&cnf), sizeof(cnf), "");
    }
    if (reply.result != 0) {
        KIV_LOGE("reply failed[0x%x], msgType: 0x%x, groupMsgSn: %u, msgKey: 0x%lx, sceneId: %u", reply.result,
                 reply.msgType, reply.msgSn, static_cast<unsigned long>(msgKey), static_cast<uint32_t>(sceneId));
    }
    return true;
}

bool KivServer::ProcGroupChrReply(uint32_t clientId, GroupQueryCnf groupQueryCnf, uint32_t msgId)
{
    return DeliverCnf(clientId, msgId, reinterpret_cast<const uint8_t *>(&groupQueryCnf), sizeof(groupQueryCnf), "");
}

bool KivServer::GroupReqInfoTimeout()
{
    return GroupReqInfoTimeout(MonotonicSeconds());
}

bool KivServer::GroupReqInfoTimeout(int64_t now)
{
    // Expired requests are assembled under the lock, as on completion, and delivered after it.
    std::vector<KivOutMsg> outs;
    {
        std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
        for (auto it = m_groupReqInfos.begin(); it != m_groupReqInfos.end();) {
            const ChrGroupReqInfo &info = it->second;
            if (now - info.reqTime <= GROUP_REQ_INFO_TIMEOUT_SEC) {
                ++it;
                continue;
            }
            // A configuration request assembles nothing and so ends with the timeout result.
            outs.push_back(AssembleGroupResult(it->first, info, ZE_FUNC_FILTER_RAW));
            KIV_LOGI("about to remove group req, sceneId: %u, groupMsgSn: %u, clientId: %u, curr sn cnt: %u",
                     static_cast<uint32_t>(info.groupHead.msgInfo.sceneId), it->first, info.clientId,
                     static_cast<uint32_t>(m_groupReqInfos.size()));
            it = m_groupReqInfos.erase(it);
        }
    }
    for (const KivOutMsg &out : outs) {
        (void)Deliver(out);
    }
    return true;
}

void KivServer::ReleaseIndData()
{
    ReleaseIndData(static_cast<uint64_t>(MonotonicSeconds()));
}

void KivServer::ReleaseIndData(uint64_t now)
{
    m_indCache.Expire(now);
}

} // namespace ZeKivService
