// Client requests: checks, logs, and one handler per request kind.
#include <algorithm>

#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_byte_order.h"
#include "utils/kiv_hex_dump.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t REQ_DATA_OFFSET = 20;     // query, setting and extended-query data start here
// Leaves at least 8 bytes of setting data behind the offset of 20.
constexpr uint32_t SETTING_MIN_LEN = 28;
// Leaves at least 9 bytes of query data behind the offset of 20.
constexpr uint32_t QUERY_EX_MIN_LEN = 29;
constexpr uint32_t AP_REPORT_MIN_LEN = 16;
constexpr uint32_t GROUP_QUERY_MIN_LEN = 12;
constexpr uint32_t GROUP_CONFIG_MIN_LEN = 16;
constexpr uint32_t HEX_DUMP_MAX = 256;
constexpr uint32_t BLACK_LIST_ENTRY_LEN = 8;
constexpr uint32_t PRIORITY_ENTRY_LEN = 12;
constexpr uint8_t VERSION_TAIL[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};

// The caller must have checked that payload holds ZE_KIT_FLAG_LEN bytes; no length is passed in.
KitFlag ReadKitFlag(const uint8_t *payload)
{
    KitFlag kitFlag {};
    (void)memcpy_s(kitFlag.data, sizeof(kitFlag.data), payload, ZE_KIT_FLAG_LEN);
    return kitFlag;
}

// Copies byte by byte, so p may sit at any alignment within the payload. The caller guarantees
// that a whole ChrFlag is there.
ChrFlag ReadChrFlag(const uint8_t *p)
{
    ChrFlag flag {};
    (void)memcpy_s(&flag, sizeof(flag), p, sizeof(flag));
    return flag;
}
} // namespace

// Writes the header at the start of buf, which must have room for KIV_HEADER_LEN bytes. msgLen is
// the length of the data behind the header, not of the whole message.
void KivServer::PrepareHeader(uint8_t *buf, uint32_t msgType, uint32_t msgSn, uint32_t msgLen)
{
    KivHeader header {};
    header.control &= ~0xFu; // the 4-bit field of every request is 0
    header.msgType = msgType;
    header.msgSn = msgSn;
    header.msgLen = msgLen;
    (void)memcpy_s(buf, KIV_HEADER_LEN, &header, sizeof(header));
}

// Checks the raw message from a client and hands on only its payload. The length in the message
// head decides how much is used; bytes behind that length are ignored.
void KivServer::ProcReqMsg(uint32_t clientId, const uint8_t *data, uint32_t len)
{
    if (data == nullptr || len < ZE_MSG_HEAD_LEN) {
        KIV_LOGE("Invalid msg data, msgLen: %u", len);
        return;
    }
    ZeMsgPacket head = ReadMsgHead(data);
    uint32_t msgLen = head.msgLen;
    // The subtraction cannot wrap, because len was checked against the head length above. If 20
    // bytes follow the head, a msgLen of 20 passes and 24 is refused.
    if (msgLen < ZE_KIT_FLAG_LEN || msgLen > len - ZE_MSG_HEAD_LEN) {
        KIV_LOGE("Invalid msg data, msgLen: %u, msgHead->msgLen: %u", len, msgLen);
        return;
    }
    uint32_t msgId = head.msgId;
    KIV_LOGD("clientId: %u, msgLen: %u, msgId: 0x%x", clientId, len, msgId);
    KIV_LOGD("REQ[%u] %s", len, KivLogUtil::Hex2Str(data, std::min(len, HEX_DUMP_MAX)).c_str());
    ProcReqMsg(clientId, msgId, data + ZE_MSG_HEAD_LEN, msgLen);
}

// Every handler below relies on the check made here: the payload is not null and holds a whole kit
// flag. Longer minimum lengths are left to the handlers.
void KivServer::ProcReqMsg(uint32_t clientId, uint32_t msgId, const uint8_t *payload, uint32_t plen)
{
    if (payload == nullptr || plen < ZE_KIT_FLAG_LEN) {
        KIV_LOGE("Invalid msg data, msgLen: %u", plen);
        return;
    }
    switch (msgId) {
        case MSG_ID_VERSION:
            (void)ReportServiceVersion(clientId, ReadKitFlag(payload));
            break;
        case MSG_ID_DATA_FORMAT:
            Clients().ProcDataFormatReq(clientId, payload, plen);
            break;
        case MSG_ID_QUERY:
            ProcQueryReq(clientId, payload, plen);
            break;
        case MSG_ID_SETTING:
            ProcSettingReq(CHR_MSG_SETTING_BLACK_LIST, clientId, payload, plen);
            break;
        case MSG_ID_SETTING_PRIORITY:
            ProcSettingReq(CHR_MSG_SETTING_PRIORITY, clientId, payload, plen);
            break;
        case MSG_ID_SETTING_EX:
            ProcSettingReq(CHR_MSG_SETTING_EX, clientId, payload, plen);
            break;
        case MSG_ID_QUERY_EX:
            ProcQueryExReq(clientId, payload, plen);
            break;
        case MSG_ID_AP_REPORT:
            ProcApReportReq(clientId, payload, plen);
            break;
        case MSG_ID_GROUP_QUERY:
            ProcQueryGroupReq(clientId, payload, plen);
            break;
        case MSG_ID_GROUP_CONFIG:
            (void)ProcGroupConfigReq(clientId, payload, plen);
            break;
        case MSG_ID_AMC:
            // The payload goes on complete, kit flag included. No client id is passed, so this
            // path cannot answer the sender.
            ProcAmcReq(payload, plen);
            break;
        default:
            // Log text kept letter for letter (log readers match it).
            KIV_LOGI("commmand not supported");
            break;
    }
}

// Answers directly without the kernel or the request cache. The record is the client's kit flag
// followed by the 8 bytes of VERSION_TAIL.
bool KivServer::ReportServiceVersion(uint32_t clientId, const KitFlag &kitFlag)
{
    uint8_t record[sizeof(KitFlag) + sizeof(VERSION_TAIL)] = {0};
    (void)memcpy_s(record, sizeof(record), kitFlag.data, sizeof(kitFlag.data));
    (void)memcpy_s(record + sizeof(KitFlag), sizeof(record) - sizeof(KitFlag), VERSION_TAIL, sizeof(VERSION_TAIL));
    return Clients().SendCnfMsg(clientId, MSG_ID_VERSION, record, sizeof(record), "");
}

// Splits a query into one kernel message per flag, all under a single msgSn. The cached flag list
// ties them together: CheckCnfPrepared strikes flags off as records arrive and sends the last data
// once the list is empty.
void KivServer::ProcQueryReq(uint32_t clientId, const uint8_t *payload, uint32_t len)
{
    uint8_t req[KIV_HEADER_LEN + sizeof(ChrFlag)] = {0};
    uint32_t msgSn = GenMsgSn();
    // Without one whole flag there is nothing to ask. A payload of exactly 20 bytes is an empty
    // query and ends without an error log; other short lengths are logged.
    if (len < REQ_DATA_OFFSET + sizeof(ChrFlag)) {
        if (len != REQ_DATA_OFFSET) {
            KIV_LOGE("Invalid msgLen: %u, offset: %u", len, REQ_DATA_OFFSET);
        }
        return;
    }
    KitFlag kitFlag = ReadKitFlag(payload);
    std::vector<ChrFlag> chrFlags;
    for (uint32_t o = REQ_DATA_OFFSET; o + sizeof(ChrFlag) <= len; o += sizeof(ChrFlag)) {
        chrFlags.push_back(ReadChrFlag(payload + o));
    }
    // Cached once with every whole flag, before the first kernel message can be answered.
    if (!m_requests.CacheReqInfo(msgSn, CHR_MSG_QUERY, clientId, kitFlag, chrFlags)) {
        (void)AnswerReqFailed(clientId, kitFlag);
        return;
    }
    uint32_t o = REQ_DATA_OFFSET;
    // Must keep the same bounds and step as the loop that filled chrFlags. A flag cached but not
    // sent would keep the request from completing.
    for (; o + sizeof(ChrFlag) <= len; o += sizeof(ChrFlag)) {
        PrepareHeader(req, CHR_MSG_QUERY, msgSn, sizeof(ChrFlag));
        int ret = memcpy_s(req + KIV_HEADER_LEN, sizeof(req) - KIV_HEADER_LEN, payload + o, sizeof(ChrFlag));
        if (ret != EOK) {
            KIV_LOGE("memcpy_s failed, errno: %d", ret);
            return;
        }
        // A failed send does not end the loop: the result is only logged, and the remaining flags
        // are still sent.
        bool sent = SendToKernel(req, sizeof(req));
        // A query of many flags takes long to send: its age counts from its last message.
        m_requests.MarkSent(msgSn);
        KIV_LOGI("SendMsgToKernel, msgType: %u, msgSn: %u, msgLen: %u, ret: %d", CHR_MSG_QUERY, msgSn,
                 static_cast<uint32_t>(sizeof(ChrFlag)), sent ? 1 : 0);
    }
    // Bytes too few for another flag are reported but do not undo the query. With two whole flags
    // and 3 bytes behind them, two messages go out and the 3 bytes are only logged.
    if (o != len) {
        KIV_LOGE("Invalid msgLen: %u, offset: %u", len, o);
    }
}

// Shared by the three setting kinds, which differ only in msgType. The type is also cached with
// the request, and FillCnfMsg later picks the matching confirmation id from it.
void KivServer::ProcSettingReq(uint32_t msgType, uint32_t clientId, const uint8_t *payload, uint32_t len)
{
    uint8_t req[KIV_REQ_MSG_MAX_LEN] = {0};
    uint32_t msgSn = GenMsgSn();
    // Reading this before the length check is possible because ProcReqMsg has already made sure of
    // a whole kit flag.
    KitFlag kitFlag = ReadKitFlag(payload);
    if (len < SETTING_MIN_LEN) {
        KIV_LOGE("ProcSettingReq, invalid req msg, msgType: %u, msgSn: %u, msgLen: %u", 0u, msgSn, 0u);
        // Nothing is sent; the client still gets the timeout answer.
        if (!m_requests.CacheReqInfo(msgSn, msgType, clientId, kitFlag, {})) {
            (void)AnswerReqFailed(clientId, kitFlag);
        }
        return;
    }
    // Cannot wrap, as len is at least 28 here. A payload of 28 bytes gives 8 bytes of data, and
    // KIV_HEADER_LEN + 8 bytes go to the kernel.
    uint32_t dataLen = len - REQ_DATA_OFFSET;
    PrepareHeader(req, msgType, msgSn, dataLen);
    // Also the upper length check: memcpy_s refuses data larger than the room behind the header.
    // It runs before the request is cached, so data that does not fit leaves no entry behind.
    int ret = memcpy_s(req + KIV_HEADER_LEN, sizeof(req) - KIV_HEADER_LEN, payload + REQ_DATA_OFFSET, dataLen);
    if (ret != EOK) {
        KIV_LOGE("memcpy_s failed, errno: %d", ret);
        return;
    }
    // Cached before it is sent, so a fast reply finds it.
    if (!m_requests.CacheReqInfo(msgSn, msgType, clientId, kitFlag, {})) {
        (void)AnswerReqFailed(clientId, kitFlag);
        return;
    }
    bool sent = SendToKernel(req, KIV_HEADER_LEN + dataLen);
    KIV_LOGI("SendMsgToKernel, msgType: %u, msgSn: %u, msgLen: %u, ret: %d", msgType, msgSn, dataLen, sent ? 1 : 0);
}

// Forwards the query data in one kernel message instead of one per flag. It is sent and cached as
// CHR_MSG_QUERY, so replies and data take the same way back as those of an ordinary query.
void KivServer::ProcQueryExReq(uint32_t clientId, const uint8_t *payload, uint32_t len)
{
    uint8_t req[KIV_REQ_MSG_MAX_LEN] = {0};
    uint32_t msgSn = GenMsgSn();
    if (len < QUERY_EX_MIN_LEN) {
        KIV_LOGE("ProcQueryExReq, invalid req msg, msgType: %u, msgSn: %u, msgLen: %u", 0u, msgSn, 0u);
        return;
    }
    uint32_t dataLen = len - REQ_DATA_OFFSET;
    PrepareHeader(req, CHR_MSG_QUERY, msgSn, dataLen);
    int ret = memcpy_s(req + KIV_HEADER_LEN, sizeof(req) - KIV_HEADER_LEN, payload + REQ_DATA_OFFSET, dataLen);
    if (ret != EOK) {
        KIV_LOGE("memcpy_s failed, errno: %d", ret);
        return;
    }
    KitFlag kitFlag = ReadKitFlag(payload);
    // Only the flag at the start of the data is cached, so the request is complete as soon as a
    // record with that flag has arrived. Caching comes before sending so that a fast reply finds
    // the request.
    if (!m_requests.CacheReqInfo(msgSn, CHR_MSG_QUERY, clientId, kitFlag, {ReadChrFlag(payload + REQ_DATA_OFFSET)})) {
        (void)AnswerReqFailed(clientId, kitFlag);
        return;
    }
    bool sent = SendToKernel(req, KIV_HEADER_LEN + dataLen);
    KIV_LOGI("SendMsgToKernel, msgType: %u, msgSn: %u, msgLen: %u, ret: %d", CHR_MSG_QUERY, msgSn, dataLen,
             sent ? 1 : 0);
}

void KivServer::ProcApReportReq(uint32_t clientId, const uint8_t *payload, uint32_t len)
{
    if (payload == nullptr || len < AP_REPORT_MIN_LEN) {
        KIV_LOGE("invalid msg, clientId: %u, msgLen: %u", clientId, len);
        return;
    }
    KIV_LOGD("APCHR[%u] %s", len, KivLogUtil::Hex2Str(payload, std::min(len, HEX_DUMP_MAX)).c_str());
    // The manager gets the report without the client's kit flag; after the length check above, the
    // subtraction leaves a positive length.
    m_apChrManager.ProcApChrMsg(payload + ZE_KIT_FLAG_LEN, len - ZE_KIT_FLAG_LEN);
}

void KivServer::ProcQueryGroupReq(uint32_t clientId, const uint8_t *payload, uint32_t len)
{
    if (payload == nullptr || len < GROUP_QUERY_MIN_LEN) {
        KIV_LOGE("Invalid msg data or msgLen: %u", len);
        return;
    }
    ChrMsgInfo msgInfo {};
    // The scene id is little-endian in bytes 8 and 9: the bytes 05 01 give 0x0105, which is 261.
    // Byte 10 is the modem id, and the minimum length of 12 covers all three.
    msgInfo.sceneId = ReadLe16(payload + 8);
    msgInfo.modemId = payload[10];
    msgInfo.sceneType = 0;
    uint32_t groupMsgSn = 0;
    bool onlyTrigger = false;
    (void)ProcessSceneQuery(msgInfo, ReadKitFlag(payload), clientId, groupMsgSn, onlyTrigger);
}

// Caches a group request, collects the configured entries of the wanted type and sends them to the
// kernel under the group's msgSn. ProcGroupChrReply turns the kernel's reply into the client's
// confirmation.
bool KivServer::ProcGroupConfigReq(uint32_t clientId, const uint8_t *payload, uint32_t len)
{
    if (payload == nullptr || len < GROUP_CONFIG_MIN_LEN) {
        KIV_LOGE("Invalid msg data: %d or msgLen: %u", payload == nullptr ? 1 : 0, len);
        return false;
    }
    uint8_t configType = payload[8];
    if (configType != PRIORITY_CONFIG_TYPE && configType != BLACK_LIST_CONFIG_TYPE) {
        KIV_LOGE("invalid config type: %u, clientId: %u", configType, clientId);
        return false;
    }
    uint32_t groupMsgSn = GenMsgSn();
    ChrGroupHead head;
    // ProcGroupChrReply takes a scene id of 0 for an unknown request, so a configuration request
    // needs a non-zero id although it queries no scene.
    head.msgInfo = {0xFFFF, 0, 0};
    head.SetConfigTypeWord(configType);
    KitFlag kitFlag = ReadKitFlag(payload);
    if (!m_requests.CacheGroupReqInfo(groupMsgSn, clientId, kitFlag, head)) {
        KIV_LOGE("CacheGroupReqInfo failed, groupMsgSn: %u, clientId: %u", groupMsgSn, clientId);
        (void)AnswerGroupReqFailed(clientId, kitFlag, head.msgInfo.sceneId, head.msgInfo.modemId);
        return false;
    }
    std::vector<ChrInfo> chrInfos;
    m_configXmlParser.GetConfigMsgKeys(configType, chrInfos);
    // The request stays cached here, so GroupReqInfoTimeout is what ends it.
    if (chrInfos.empty()) {
        KIV_LOGE("there is no config, config type: %u, groupSn: %u, clientId: %u", configType, groupMsgSn, clientId);
        return false;
    }
    if (configType == PRIORITY_CONFIG_TYPE) {
        return ProcPriorityConfigReq(clientId, groupMsgSn, chrInfos);
    }
    return ProcBlackListConfigReq(clientId, groupMsgSn, chrInfos);
}

// Packs all entries into a single kernel message. The caller passes its own name as func, so the
// error logs show which kind of configuration was being sent.
bool KivServer::SendConfigEntries(const char *func, uint32_t msgType, uint32_t entryLen, uint32_t clientId,
                                  uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos)
{
    uint8_t req[KIV_REQ_MSG_MAX_LEN];
    int ret = memset_s(req, sizeof(req), 0, sizeof(req));
    if (ret != EOK) {
        KivLogUtil::KivLogger::GetInstance().WriteLog(KivLogUtil::ERROR, func, __LINE__,
            "memset_s failed, groupSn: %u, clientId: %u, err: %d", groupMsgSn, clientId, ret);
        return false;
    }
    // Multiplied in 64 bits so that a long list cannot wrap to a small length and slip past the
    // limit. Five priority entries of 12 bytes give 60.
    uint64_t total = static_cast<uint64_t>(entryLen) * chrInfos.size();
    // Has to stand before the packing loop, which does not check the end of req itself. A total
    // equal to the maximum is refused too.
    if (total >= KIV_REQ_PAYLOAD_MAX_LEN) {
        KivLogUtil::KivLogger::GetInstance().WriteLog(KivLogUtil::ERROR, func, __LINE__,
            "invalid msgLen: %u, groupSn: %u, clientId: %u", static_cast<uint32_t>(total), groupMsgSn, clientId);
        return false;
    }
    auto msgLen = static_cast<uint32_t>(total);
    PrepareHeader(req, msgType, groupMsgSn, msgLen);
    uint8_t *entry = req + KIV_HEADER_LEN;
    // Only the two ids are written for each entry; the zero bytes behind them come from the
    // memset_s above, so that step cannot be dropped.
    for (const ChrInfo &info : chrInfos) {
        // moduleId, almId, then zero bytes up to the entry length.
        (void)memcpy_s(entry, entryLen, &info.moduleId, sizeof(info.moduleId));
        (void)memcpy_s(entry + sizeof(info.moduleId), entryLen - sizeof(info.moduleId), &info.almId,
                       sizeof(info.almId));
        entry += entryLen;
    }
    return SendToKernel(req, KIV_HEADER_LEN + msgLen);
}

// Three entries, for example, make 24 bytes of data at 8 bytes each.
bool KivServer::ProcBlackListConfigReq(uint32_t clientId, uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos)
{
    return SendConfigEntries(__func__, CHR_MSG_SETTING_BLACK_LIST, BLACK_LIST_ENTRY_LEN, clientId, groupMsgSn,
                             chrInfos);
}

// Same packing as for the black list, but with 12 bytes per entry, so three entries make 36 bytes
// of data.
bool KivServer::ProcPriorityConfigReq(uint32_t clientId, uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos)
{
    return SendConfigEntries(__func__, CHR_MSG_SETTING_PRIORITY, PRIORITY_ENTRY_LEN, clientId, groupMsgSn, chrInfos);
}

} // namespace ZeKivService
