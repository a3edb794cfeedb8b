// Group requests: configuration replies and expiry; scene queries hand over to the scene path.
#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint16_t CONFIG_SCENE_ID = 0xFFFF;

bool IsConfigRequest(const ChrGroupHead &head)
{
    uint32_t word = head.ConfigTypeWord();
    return head.msgInfo.sceneId == CONFIG_SCENE_ID && (word == PRIORITY_CONFIG_TYPE || word == BLACK_LIST_CONFIG_TYPE);
}
} // namespace

bool KivServer::ProcessSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag, uint32_t clientId,
                                  uint32_t &groupMsgSn, bool &onlyTrigger)
{
    (void)kitFlag;
    groupMsgSn = 0;
    onlyTrigger = false;
    // Scene queries arrive with their own change; until then the request is dropped unanswered.
    KIV_LOGE("scene query not available, request dropped, sceneId: %u, modemId: %u, clientId: %u",
             static_cast<uint32_t>(msgInfo.sceneId), static_cast<uint32_t>(msgInfo.modemId), clientId);
    return false;
}

bool KivServer::ProcGroupChrCnf(const ChrResOri *res)
{
    if (!m_requests.HasGroupReqInfo(res->msgSn)) {
        KIV_LOGD("invalid groupMsgSn: %u", res->msgSn);
        return false;
    }
    KIV_LOGE("scene result path not available, cnf dropped, groupMsgSn: %u", res->msgSn);
    return false;
}

bool KivServer::ProcGroupChrReply(const ChrReply &reply)
{
    if (m_configXmlParser.IsEmpty() || m_requests.GetSceneId(reply.msgSn) == 0) {
        KIV_LOGE("reqInfo not found, msgSn: %u, msgType: 0x%x, result: %d", reply.msgSn, reply.msgType,
                 static_cast<int>(reply.result));
        return false;
    }
    uint16_t sceneId = m_requests.GetSceneId(reply.msgSn);
    uint64_t msgKey = (static_cast<uint64_t>(reply.moduleId) << 32) | reply.almId;
    if (reply.msgType == CHR_MSG_REPLY_FAIL) {
        KIV_LOGE("reply failed[0x%x], msgType: 0x%x, groupMsgSn: %u, msgKey: 0x%lx, sceneId: %u", 1u, reply.msgType,
                 reply.msgSn, static_cast<unsigned long>(msgKey), static_cast<uint32_t>(sceneId));
        return true;
    }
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
        return Clients().SendCnfMsg(clientId, MSG_ID_GROUP_CONFIG_CNF,
                                                           reinterpret_cast<const uint8_t *>(&cnf), sizeof(cnf), "");
    }
    if (reply.result != 0) {
        KIV_LOGE("reply failed[0x%x], msgType: 0x%x, groupMsgSn: %u, msgKey: 0x%lx, sceneId: %u", reply.result,
                 reply.msgType, reply.msgSn, static_cast<unsigned long>(msgKey), static_cast<uint32_t>(sceneId));
    }
    return true;
}

bool KivServer::ProcGroupChrReply(uint32_t clientId, GroupQueryCnf groupQueryCnf, uint32_t msgId)
{
    return Clients().SendCnfMsg(clientId, msgId, reinterpret_cast<const uint8_t *>(&groupQueryCnf),
                                                       sizeof(groupQueryCnf), "");
}

bool KivServer::GroupReqInfoTimeout()
{
    m_requests.GroupReqInfoTimeout([this](uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t cnt) {
        GroupReqExpired(groupMsgSn, info, cnt);
    });
    return true;
}

void KivServer::GroupReqExpired(uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t cnt)
{
    const ChrMsgInfo &msgInfo = info.groupHead.msgInfo;
    if (IsConfigRequest(info.groupHead)) {
        // A configuration request has no records to assemble: it ends with the timeout result.
        GroupQueryCnf cnf {};
        cnf.kitFlag = info.kitFlag;
        cnf.sceneId = msgInfo.sceneId;
        cnf.modemId = msgInfo.modemId;
        cnf.result = CHR_RESULT_TIMEOUT;
        (void)ProcGroupChrReply(info.clientId, cnf, MSG_ID_GROUP_QUERY_CNF);
    } else {
        KIV_LOGE("scene result path not available, expired scene query dropped, groupMsgSn: %u", groupMsgSn);
    }
    KIV_LOGI("about to remove group req, sceneId: %u, groupMsgSn: %u, clientId: %u, curr sn cnt: %u",
             static_cast<uint32_t>(msgInfo.sceneId), groupMsgSn, info.clientId, cnt);
}

void KivServer::ReleaseIndData()
{
    auto now = static_cast<uint64_t>(MonotonicSeconds());
    std::lock_guard<std::mutex> lock(m_indDataMutex);
    for (auto it = m_indDatas.begin(); it != m_indDatas.end();) {
        if (now - it->second.arrivalTime >= static_cast<uint64_t>(IND_DATA_TIMEOUT_SEC)) {
            it = m_indDatas.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace ZeKivService
