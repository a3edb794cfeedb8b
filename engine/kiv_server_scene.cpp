// Scene queries: started by clients or by key messages, filled by confirmations, fed by indications.
#include <algorithm>

#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Runs scene queries, each a set of kernel messages whose answers are gathered into one result.
// StartSceneQuery caches a group entry under a fresh groupMsgSn and sends the kernel requests with
// that number; ProcGroupChrCnf finds the entry by it and files the answers until no slot is empty.
// On the indication side, ProcessGroupInd has records stored in m_indCache and may start a scene
// when a key message arrives. Finished results are assembled inside VisitGroupReqInfo and handed
// to Deliver after it. Client id 0 marks a query that no client waits for.
constexpr uint32_t RES_HEAD_LEN = sizeof(ChrResOri);
constexpr uint32_t RECORD_COPY_FROM = 8;                               // copies start at record offset 8
// Copies leave out the first 8 record bytes, so a field at record offset 24 sits at offset 16 of a
// copy, and code that reads copies must count from there.
constexpr uint32_t RECORD_COPY_HEAD_LEN = CHR_RECORD_HEAD_LEN - RECORD_COPY_FROM;
constexpr uint32_t SUB_EVENT_EXT_LEN = CHR_SUB_EVENT_HEAD_LEN - CHR_RECORD_HEAD_LEN;
constexpr uint16_t IND_TYPE_PLAIN = 1;
constexpr uint16_t IND_TYPE_SUB_EVENT = 2;

// Module id in the high 32 bits, message id in the low 16, bits 16 to 31 zero: module 0x12 with id
// 0x34 gives 0x1200000034.
uint64_t CnfKey(uint32_t moduleId, uint16_t id)
{
    return (static_cast<uint64_t>(moduleId) << 32) | id;
}

// A record copy of copyLen bytes from record offset 8; false when it cannot be made.
bool MakeRecordCopy(const MinChrPayload *record, uint32_t copyLen, RecordData &out)
{
    auto *mem = static_cast<uint8_t *>(malloc(copyLen));
    if (mem == nullptr) {
        return false;
    }
    // Ownership moves to out before the copy, so out still holds the block if memcpy_s fails.
    out.data.reset(mem);
    out.len = copyLen;
    return memcpy_s(mem, copyLen, reinterpret_cast<const uint8_t *>(record) + RECORD_COPY_FROM, copyLen) == EOK;
}
} // namespace

// True only for CACHED, so a caller cannot tell a refused query from one without configuration.
bool KivServer::ProcessSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag, uint32_t clientId,
                                  uint32_t &groupMsgSn, bool &onlyTrigger)
{
    return StartSceneQuery(msgInfo, kitFlag, clientId, groupMsgSn, onlyTrigger) == SceneStart::CACHED;
}

// On NOT_CONFIGURED, groupMsgSn keeps the caller's value. CACHED means that the group entry
// exists, not that the kernel received every request.
KivServer::SceneStart KivServer::StartSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag,
                                                 uint32_t clientId, uint32_t &groupMsgSn, bool &onlyTrigger)
{
    onlyTrigger = false;
    std::vector<ChrInfo> cnfChrInfos;
    std::vector<ChrInfo> indChrInfos;
    bool hasCnf = m_configXmlParser.GetConfigInfo(msgInfo.sceneId, msgInfo.modemId, false, cnfChrInfos);
    bool hasInd = m_configXmlParser.GetConfigInfo(msgInfo.sceneId, msgInfo.modemId, true, indChrInfos);
    if (!hasCnf && !hasInd) {
        KIV_LOGE("there is no cnf and ind msgs, sceneId: %u, modemId: %u, clientId:%u",
                 static_cast<uint32_t>(msgInfo.sceneId), static_cast<uint32_t>(msgInfo.modemId), clientId);
        ProcInvalidGroupChrReply(clientId, msgInfo.sceneId, msgInfo.modemId, kitFlag);
        return SceneStart::NOT_CONFIGURED;
    }
    KIV_LOGD("sceneId: %u, modemId: %u, cnfChrInfos size: %u, indChrInfos size: %u",
             static_cast<uint32_t>(msgInfo.sceneId), static_cast<uint32_t>(msgInfo.modemId),
             static_cast<uint32_t>(cnfChrInfos.size()), static_cast<uint32_t>(indChrInfos.size()));
    // Only a query without a client can skip the kernel requests; ProcessGroupInd then builds the
    // result right after the start.
    if (clientId == 0 && m_configXmlParser.IsTriggerMsg(msgInfo.sceneId, msgInfo.modemId)) {
        onlyTrigger = indChrInfos.size() == 1;
    }
    ChrGroupHead head;
    head.msgInfo = msgInfo;
    head.msgTotal = static_cast<uint16_t>((onlyTrigger ? 1 : 0) + cnfChrInfos.size() + indChrInfos.size());
    head.isSceneQuery = 1;
    groupMsgSn = GenMsgSn();
    FillCnfInfos(msgInfo.sceneId, msgInfo.modemId, groupMsgSn, cnfChrInfos, head.cnfDatas);
    // The entry is cached before anything is sent, because an answer is matched by groupMsgSn and
    // would find no entry if it came first.
    if (!m_requests.CacheGroupReqInfo(groupMsgSn, clientId, kitFlag, head)) {
        KIV_LOGE("CacheGroupReqInfo failed, sceneId: %u, groupMsgSn: %u, modemId: %u",
                 static_cast<uint32_t>(msgInfo.sceneId), groupMsgSn, static_cast<uint32_t>(msgInfo.modemId));
        if (clientId != 0) {
            // Nothing will ever answer a query that was not cached: its client hears it now.
            GroupQueryCnf cnf {kitFlag, msgInfo.sceneId, msgInfo.modemId, 0, CHR_RESULT_QUERY_FAILED};
            (void)ProcGroupChrReply(clientId, cnf, MSG_ID_GROUP_QUERY_CNF);
        }
        return SceneStart::REFUSED;
    }
    if (onlyTrigger) {
        return SceneStart::CACHED;
    }
    // A failed send does not undo the query: the entry stays cached. A scene with only indications
    // also comes this way, as SendGroupReqToMsg returns false for an empty list.
    if (!SendGroupReqToMsg(msgInfo.sceneId, groupMsgSn, msgInfo.modemId, cnfChrInfos)) {
        KIV_LOGE("SendGroupReqToMsg failed, sceneId: %u, groupMsgSn: %u, modemId: %u, clientId:%u",
                 static_cast<uint32_t>(msgInfo.sceneId), groupMsgSn, static_cast<uint32_t>(msgInfo.modemId),
                 clientId);
    }
    return SceneStart::CACHED;
}

// Starts a scene for no client, with a blank kit flag. ProcessSceneInd calls StartSceneQuery
// itself, because it must tell REFUSED from NOT_CONFIGURED.
bool KivServer::TriggerQuery(const TriggerMsgInfo &trigger, uint8_t modemId, uint32_t &groupMsgSn, bool &onlyTrigger)
{
    ChrMsgInfo msgInfo {trigger.sceneId, modemId, trigger.sceneType};
    return ProcessSceneQuery(msgInfo, KitFlag {}, 0, groupMsgSn, onlyTrigger);
}

void KivServer::FillCnfInfos(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn,
                             const std::vector<ChrInfo> &cnfChrInfos,
                             std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas)
{
    for (const ChrInfo &info : cnfChrInfos) {
        uint64_t cnfKey = CnfKey(info.moduleId, info.almId);
        // A message configured twice shares one slot, so a single answer fills it.
        if (cnfDatas.find(cnfKey) != cnfDatas.end()) {
            KIV_LOGW("duplicative cnf config, sceneId: %u, groupMsgSn: %u, modemId: %u, cnfKey: 0x%lx",
                     static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<uint32_t>(modemId),
                     static_cast<unsigned long>(cnfKey));
            continue;
        }
        cnfDatas.emplace(cnfKey, ChrCnfDataInfo {});
    }
}

// Returns false for an empty list or a failed copy; a request that SendToKernel does not accept is
// only logged, and the loop goes on with the rest.
bool KivServer::SendGroupReqToMsg(uint16_t sceneId, uint32_t groupMsgSn, uint8_t modemId,
                                  const std::vector<ChrInfo> &cnfChrInfos)
{
    if (cnfChrInfos.empty()) {
        KIV_LOGE("cnfChrInfos is empty, sceneId: %u, modemId: %u", static_cast<uint32_t>(sceneId),
                 static_cast<uint32_t>(modemId));
        return false;
    }
    for (const ChrInfo &info : cnfChrInfos) {
        // Each message in a buffer of its own: IPC threads and the report thread send at once.
        uint8_t msg[KIV_HEADER_LEN + sizeof(ChrFlag)] = {0};
        PrepareHeader(msg, CHR_MSG_QUERY, groupMsgSn, sizeof(ChrFlag));
        ChrFlag flag {info.moduleId, modemId, info.almId};
        if (memcpy_s(msg + KIV_HEADER_LEN, sizeof(msg) - KIV_HEADER_LEN, &flag, sizeof(flag)) != EOK) {
            KIV_LOGE("memcpy_s failed, sceneId: %u, groupMsgSn: %u, modemId: %u, errno: %d",
                     static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<uint32_t>(modemId), errno);
            return false;
        }
        bool sent = SendToKernel(msg, sizeof(msg));
        KIV_LOGD("SendMsgToKernel, msgType: %u, msgLen: %u, sceneId: %u, groupMsgSn: %u, modemId:%u,moduleId: 0x%x, "
                 "almId: 0x%x, ret:%d", CHR_MSG_QUERY, static_cast<uint32_t>(sizeof(ChrFlag)),
                 static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<uint32_t>(modemId), info.moduleId,
                 static_cast<uint32_t>(info.almId), sent ? 1 : 0);
    }
    KIV_LOGI("SendMsgToKernel success, sceneId: %u, groupMsgSn: %u, modemId:%u, chrInfo size: %u",
             static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<uint32_t>(modemId),
             static_cast<uint32_t>(cnfChrInfos.size()));
    return true;
}

// Files one confirmation message and, when it fills the last empty slot, sends the scene result.
// False also stands for a scene that still waits, so it is not an error by itself.
bool KivServer::ProcGroupChrCnf(const ChrResOri *res)
{
    KivOutMsg out;
    bool complete = false;
    // The callback returns false to keep the entry for further answers and true to let it go; out
    // is filled by then, so delivery needs nothing from the entry.
    bool cached = m_requests.VisitGroupReqInfo(res->msgSn, [this, res, &out, &complete](ChrGroupReqInfo &info) {
        const ChrMsgInfo &msgInfo = info.groupHead.msgInfo;
        if (!CheckGroupCnfPrepared(msgInfo.sceneId, res->msgSn, res, info.groupHead.cnfDatas)) {
            KIV_LOGE("groupCnf not prepared, groupMsgSn: %u", res->msgSn);
            return false;
        }
        if (!ChrCnfInfoKeepHouse(info.groupHead.cnfDatas)) {
            return false;
        }
        KIV_LOGI("Scene cnf reply full, start UpdateGroupJson, sceneId: %u, groupMsgSn: %u, modemId: %u",
                 static_cast<uint32_t>(msgInfo.sceneId), res->msgSn, static_cast<uint32_t>(msgInfo.modemId));
        // A trigger query has no client: its result goes to the subscribers, as on expiry.
        out = AssembleGroupResult(res->msgSn, info, ZE_FUNC_FILTER_RAW);
        KIV_LOGI("about to remove group req, groupMsgSn: %u, clientId: %u", res->msgSn, info.clientId);
        complete = true;
        return true;
    });
    if (!cached) {
        KIV_LOGD("invalid groupMsgSn: %u", res->msgSn);
        return false;
    }
    return complete && Deliver(out);
}

// Copies each record into the slot of its key; several answers for one key add up in datas and
// later form an array. Records with a key the scene does not await are skipped. A failed copy
// returns false but keeps the earlier copies.
bool KivServer::CheckGroupCnfPrepared(uint16_t sceneId, uint32_t groupMsgSn, const ChrResOri *res,
                                      std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas)
{
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(res) + RES_HEAD_LEN;
    uint64_t msgLen = res->msgLen;
    for (uint64_t p = 0; p + CHR_RECORD_HEAD_LEN < msgLen;) {
        const auto *record = reinterpret_cast<const MinChrPayload *>(payload + p);
        uint64_t cnfKey = CnfKey(record->chrFlag.moduleId, record->chrFlag.almId);
        // The copy takes only bytes that arrived, while the dataLen field inside it keeps the
        // declared length; HeldDataLen settles the two when the copy is read.
        auto usable = static_cast<uint32_t>(std::min<uint64_t>(record->dataLen, msgLen - p - CHR_RECORD_HEAD_LEN));
        p += CHR_RECORD_HEAD_LEN + static_cast<uint64_t>(record->dataLen);
        auto it = cnfDatas.find(cnfKey);
        if (it == cnfDatas.end()) {
            KIV_LOGW("invalid msg, sceneId: %u, groupMsgSn: %u, cnfKey: 0x%lx", static_cast<uint32_t>(sceneId),
                     groupMsgSn, static_cast<unsigned long>(cnfKey));
            continue;
        }
        RecordData copy;
        uint32_t copyLen = RECORD_COPY_HEAD_LEN + usable;
        if (!MakeRecordCopy(record, copyLen, copy)) {
            KIV_LOGE("memcpy_s failed, dataLen: %u, errno: %d", copyLen, errno);
            return false;
        }
        it->second.datas.push_back(std::move(copy));
    }
    return true;
}

// A map without slots counts as complete, since all_of is true for an empty range.
bool KivServer::ChrCnfInfoKeepHouse(const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas)
{
    return std::all_of(cnfDatas.begin(), cnfDatas.end(),
                       [](const auto &entry) { return !entry.second.datas.empty(); });
}

void KivServer::ProcInvalidGroupChrReply(uint32_t clientId, uint16_t sceneId, uint8_t modemId, const KitFlag &kitFlag)
{
    if (clientId == 0) {
        return;
    }
    GroupQueryCnf cnf {kitFlag, sceneId, modemId, 0, CHR_RESULT_NO_SCENE};
    (void)ProcGroupChrReply(clientId, cnf, MSG_ID_GROUP_QUERY_CNF);
}

bool KivServer::CacheIndRecord(const MinChrPayload *record, uint64_t indKey, uint32_t copyLen)
{
    RecordData copy;
    if (!MakeRecordCopy(record, copyLen, copy)) {
        KIV_LOGE("memcpy_s failed, errno: %d", errno);
        return false;
    }
    return m_indCache.Store(indKey, std::move(copy), static_cast<uint64_t>(MonotonicSeconds()));
}

// True means that the scene logic has taken the record and the clients need not see it. A record
// can be a key message that starts a scene, a configured indication kept for later results, or
// both.
bool KivServer::ProcessSceneInd(const MinChrPayload *record, uint16_t id, uint32_t len, uint32_t &groupMsgSn,
                                bool &onlyTrigger)
{
    bool subEvent = record->recordKind == CHR_RECORD_KIND_SUB_EVENT;
    uint16_t type = subEvent ? IND_TYPE_SUB_EVENT : IND_TYPE_PLAIN;
    bool isInd = m_configXmlParser.IsIndMsg(record->chrFlag.moduleId, type, id);
    onlyTrigger = false;
    uint64_t indKey = CnfKey(record->chrFlag.moduleId, id);
    TriggerMsgInfo trigger {};
    bool refused = false;
    if (m_configXmlParser.GetTriggerMsgInfo(indKey, trigger)) {
        ChrMsgInfo msgInfo {trigger.sceneId, static_cast<uint8_t>(record->chrFlag.modemId & 0xFF), trigger.sceneType};
        SceneStart start = StartSceneQuery(msgInfo, KitFlag {}, 0, groupMsgSn, onlyTrigger);
        if (start != SceneStart::CACHED) {
            KIV_LOGW("TriggerQuery failed, sceneId: %u, modemId: %u", static_cast<uint32_t>(trigger.sceneId),
                     static_cast<uint32_t>(record->chrFlag.modemId));
            // Only REFUSED sends the record on to the clients; with NOT_CONFIGURED it still counts
            // as taken once its copy is stored.
            refused = start == SceneStart::REFUSED;
        }
    } else if (!isInd) {
        KIV_LOGD("there is no ind msg in config");
        return false;
    }
    // The sub-event part lies between head and data and is not counted in dataLen, so it is added
    // here. len must already be capped to the message, as ReadIndRecord does.
    uint32_t copyLen = RECORD_COPY_HEAD_LEN + (subEvent ? SUB_EVENT_EXT_LEN : 0) + len;
    bool cached = CacheIndRecord(record, indKey, copyLen);
    // A key message whose scene found no room in the group cache is still seen by the clients.
    return cached && !refused;
}

// Takes a scene that needs no kernel requests through to delivery at once. ProcessSceneInd has
// stored the record before the result is assembled, so AssembleGroupResult can read it from
// m_indCache.
bool KivServer::ProcessGroupInd(const MinChrPayload *record, uint16_t id, uint32_t len, uint32_t dataFilter)
{
    uint32_t groupMsgSn = 0;
    bool onlyTrigger = false;
    if (!ProcessSceneInd(record, id, len, groupMsgSn, onlyTrigger)) {
        KIV_LOGD("ProcessSceneInd failed, moduleId: 0x%x, almId: 0x%x", record->chrFlag.moduleId,
                 static_cast<uint32_t>(id));
        return false;
    }
    if (!onlyTrigger) {
        return true;
    }
    KivOutMsg out;
    bool cached = m_requests.VisitGroupReqInfo(groupMsgSn, [this, groupMsgSn, dataFilter, &out](ChrGroupReqInfo &info) {
        out = AssembleGroupResult(groupMsgSn, info, dataFilter);
        KIV_LOGD("about to remove single ind cache, sceneId: %u, groupMsgSn: %u, clientId: %u",
                 static_cast<uint32_t>(info.groupHead.msgInfo.sceneId), groupMsgSn, info.clientId);
        return true;
    });
    // The entry is already gone, so the record is handed back to the caller for normal forwarding.
    if (!cached) {
        KIV_LOGW("find groupReqMsgSn:%u failed, moduleId: 0x%x, almId: 0x%x", groupMsgSn, record->chrFlag.moduleId,
                 static_cast<uint32_t>(id));
        return false;
    }
    (void)Deliver(out);
    // Delivery does not change the answer: the scene entry is used up either way.
    return true;
}

} // namespace ZeKivService
