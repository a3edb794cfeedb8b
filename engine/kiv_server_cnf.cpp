// Confirmations and replies to single requests.
#include <algorithm>

#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t JSON_LOG_MAX = 256;
// A message's msgLen counts only what follows this head, so the head is added back wherever the
// whole message is sent on.
constexpr uint32_t RES_HEAD_LEN = sizeof(ChrResOri);

const uint8_t *Payload(const ChrResOri *res)
{
    return reinterpret_cast<const uint8_t *>(res) + RES_HEAD_LEN;
}
} // namespace

// Works on the receive buffer in place. The other overload writes into that same buffer and sends
// it from there, so the buffer must not be refilled until this call returns.
bool KivServer::ProcChrCnf()
{
    auto *res = reinterpret_cast<ChrResOri *>(m_recvMsgBuf);
    // The length has to cover at least one record head before anything behind the message head is
    // looked at.
    if (res->msgLen < CHR_RECORD_HEAD_LEN) {
        KIV_LOGE("invalid msgLen: %u", res->msgLen);
        return false;
    }
    KIV_LOGD("msgType: %u, msgSn: %u, msgLen: %u", res->msgType, res->msgSn, res->msgLen);
    return ProcChrCnf(res);
}

// Takes the request out of the cache by msgSn, so from here on the local info is what counts. A
// request still waiting for records is put back by CheckCnfPrepared; one that is ready or failed
// is not.
bool KivServer::ProcChrCnf(ChrResOri *res)
{
    ChrReqInfo info;
    if (!m_requests.TakeReqInfo(info, res->msgSn)) {
        // A msgSn unknown among the single requests may belong to a group request, which is
        // possible only when the XML configuration holds something.
        if (!m_configXmlParser.IsEmpty()) {
            return ProcGroupChrCnf(res);
        }
        KIV_LOGE("reqInfo not found, msgSn: %u", res->msgSn);
        return false;
    }
    // Overwrites the flag field in the received message with the one the client sent, so the
    // client can match the data to its request.
    res->kitFlag = info.kitFlag;
    uint32_t funcFilter = 0;
    uint32_t dataFormat = 0;
    if (!Clients().GetClientInfo(info.clientId, funcFilter, dataFormat)) {
        KIV_LOGE("GetClientInfo failed");
        return false;
    }
    CnfState state = CheckCnfPrepared(info, res, funcFilter, dataFormat);
    if (state != CnfState::READY) {
        KIV_LOGW("cnf not prepared");
        if (state == CnfState::FAILED) {
            // The request is gone: its client learns so now rather than never.
            (void)AnswerReqFailed(info.clientId, info.kitFlag);
        }
        return false;
    }
    // The message goes out whole, head included, together with the JSON text gathered over all
    // messages of this request.
    return Clients().SendCnfMsg(info.clientId, MSG_ID_CNF_DATA, reinterpret_cast<const uint8_t *>(res),
                                res->msgLen + RES_HEAD_LEN, info.jsonText);
}

// Adds one record's text to what the request has gathered so far. It returns false when no text
// can be made, which the caller treats as failure of the whole request.
bool KivServer::RecordJson(ChrReqInfo &info, uint64_t msgKey, const uint8_t *data, uint32_t len)
{
    std::string text;
    if (!GetJsonText(msgKey, data, len, text)) {
        return false;
    }
    KivRequestCache::UpdateJson(info.jsonText, text);
    KIV_LOGD("%s", text.substr(0, JSON_LOG_MAX).c_str());
    return true;
}

// Walks the records of one message, strikes each record's flag off the request and returns READY
// once no flag is left. The data filter and JSON steps run per record until the message turns raw;
// a failure in them ends the request at once.
KivServer::CnfState KivServer::CheckCnfPrepared(ChrReqInfo &info, const ChrResOri *res, uint32_t funcFilter,
                                                uint32_t dataFormat)
{
    // Starts at the full count, so a message in which no record is walked does not look complete.
    auto remain = static_cast<uint32_t>(info.chrFlags.size());
    const uint8_t *payload = Payload(res);
    // Offsets are kept in 64 bits: a huge dataLen then carries p past msgLen and ends the loop,
    // instead of wrapping to a small offset.
    uint64_t msgLen = res->msgLen;
    bool raw = false;
    for (uint64_t p = 0; p + CHR_RECORD_HEAD_LEN < msgLen;) {
        const auto *record = reinterpret_cast<const MinChrPayload *>(payload + p);
        // Once the message goes raw, it goes whole: later records only answer their flags.
        if (!raw) {
            uint64_t msgKey = MakeMsgKey(record->chrFlag.moduleId, 0, record->chrFlag.almId);
            uint32_t dataFilter = 0;
            if (!GetDataFilter(msgKey, dataFilter)) {
                KIV_LOGE("GetDataFilter failed, msgKey: 0x%lx", static_cast<unsigned long>(msgKey));
                return CnfState::FAILED;
            }
            if (!Clients().CheckDataFilter(dataFilter, funcFilter)) {
                KIV_LOGI("DataFilter mismatch, msgKey: 0x%lx", static_cast<unsigned long>(msgKey));
                return CnfState::FAILED;
            }
            // Limits the data to what the message really holds. With 10 bytes left behind the
            // record head and a dataLen of 50, usable is 10; p then moves on by the full 50 and
            // the loop ends.
            auto usable =
                static_cast<uint32_t>(std::min<uint64_t>(record->dataLen, msgLen - p - CHR_RECORD_HEAD_LEN));
            if (dataFormat != ZE_DATA_FORMAT_JSON && dataFilter == ZE_FUNC_FILTER_RAW) {
                raw = true;
                info.jsonText.clear();
            } else if (!RecordJson(info, msgKey, payload + p + CHR_RECORD_HEAD_LEN, usable)) {
                return CnfState::FAILED;
            }
        }
        remain = KivRequestCache::ChrFlagKeepHouse(info.chrFlags, record->chrFlag);
        p += CHR_RECORD_HEAD_LEN + static_cast<uint64_t>(record->dataLen);
    }
    if (remain == 0) {
        return CnfState::READY;
    }
    KIV_LOGE("remainChrFlag: %u", remain);
    // Goes back under the same msgSn with the remaining flags and the text so far, so the next
    // message carries on from here.
    m_requests.PutReqInfo(info, res->msgSn);
    return CnfState::PENDING;
}

// Sorts replies by msgSn: 0 belongs to the indication switch, a cached number to a single request,
// and the rest is tried as a group reply.
bool KivServer::ProcChrReply()
{
    const auto *reply = reinterpret_cast<const ChrReply *>(m_recvMsgBuf);
    // The reply fields are read only when the message carries them.
    if (reply->msgLen < CHR_REPLY_PAYLOAD_LEN) {
        KIV_LOGE("invalid msgLen: %u", reply->msgLen);
        return false;
    }
    if (reply->msgSn == 0) {
        return ProcSwitchReply(*reply);
    }
    ChrReqInfo info;
    if (!m_requests.TakeReqInfo(info, reply->msgSn)) {
        return ProcGroupChrReply(*reply);
    }
    ResultCnf resultCnf {};
    uint32_t msgId = FillCnfMsg(resultCnf, info, *reply);
    return Clients().SendCnfMsg(info.clientId, msgId, reinterpret_cast<const uint8_t *>(&resultCnf),
                                                       sizeof(resultCnf), "");
}

bool KivServer::ProcSwitchReply(const ChrReply &reply)
{
    m_chrSwitchOk.store(reply.result == 0);
    KIV_LOGI("received ind switch reply, result: %u", reply.result);
    return true;
}

// Fills the confirmation and returns the message id that fits the kind of the cached request. The
// kernel's result passes through unchanged except for a refused query.
uint32_t KivServer::FillCnfMsg(ResultCnf &resultCnf, const ChrReqInfo &info, const ChrReply &reply)
{
    resultCnf.kitFlag = info.kitFlag;
    resultCnf.result = reply.result;
    switch (info.msgType) {
        case CHR_MSG_QUERY:
            if (reply.msgType == CHR_MSG_REPLY_FAIL) {
                resultCnf.result = CHR_RESULT_QUERY_FAILED;
            } else {
                // An accepted query still waits for its data, which comes later under the same
                // msgSn. ProcChrCnf must find the request then, so it is put back after
                // TakeReqInfo removed it.
                m_requests.PutReqInfo(info, reply.msgSn);
            }
            return MSG_ID_RESULT;
        case CHR_MSG_SETTING_BLACK_LIST:
            return MSG_ID_SETTING_CNF;
        case CHR_MSG_SETTING_PRIORITY:
            return MSG_ID_SETTING_PRIORITY_CNF;
        case CHR_MSG_SETTING_EX:
            return MSG_ID_SETTING_EX_CNF;
        case CHR_MSG_SWITCH:
            return MSG_ID_SWITCH_CNF;
        default:
            return MSG_ID_UNKNOWN_CNF;
    }
}

// Sends a bare result without looking at the request cache, so it also serves requests that were
// never cached.
bool KivServer::ProcChrReply(uint32_t clientId, const KitFlag &kitFlag, uint32_t msgId, uint32_t result)
{
    ResultCnf resultCnf {};
    resultCnf.kitFlag = kitFlag;
    resultCnf.result = result;
    return Clients().SendCnfMsg(clientId, msgId, reinterpret_cast<const uint8_t *>(&resultCnf),
                                                       sizeof(resultCnf), "");
}

} // namespace ZeKivService
