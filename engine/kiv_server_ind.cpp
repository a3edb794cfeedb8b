// Notifications and indications from the kernel: scene processing first, then the clients.
#include <algorithm>
#include <cstdio>

#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Turns the kernel message in m_recvMsgBuf into client messages: a notification becomes a small
// result record, an indication is walked record by record. ReadIndRecord decodes a record in
// place, CheckIndPrepared gets its data filter and offers it to the scene logic, and
// ProcessNoGroupInd renders what no scene took. Rendered text gathers in one jsonText, because the
// message goes to the clients once and whole. Pointers in IndRecord lead into the receive buffer,
// so they hold only while the current message is processed.
constexpr uint32_t RES_HEAD_LEN = sizeof(ChrResOri);
constexpr uint32_t DATA_FORMAT_JSON = 2;
constexpr uint32_t DATA_FILTER_RAW = 1;
constexpr uint16_t IND_TYPE_PLAIN = 1;
constexpr uint16_t IND_TYPE_SUB_EVENT = 2;
constexpr size_t SUB_EVENT_TEXT_MAX = 64;
constexpr uint32_t SUB_EVENT_ID_OFFSET = 44;
constexpr uint32_t JSON_LOG_MAX = 256;

// One record of an indication as the walk finds it.
struct IndRecord {
    const MinChrPayload *head = nullptr;
    uint16_t id = 0;
    uint64_t msgKey = 0;
    const uint8_t *data = nullptr;
    // Data bytes really present, which can be fewer than the head's dataLen when the message is
    // cut short.
    uint32_t usable = 0;
    bool subEvent = false;
    uint64_t next = 0;
};

// False when a sub-event record does not fit in the payload.
bool ReadIndRecord(const uint8_t *payload, uint64_t msgLen, uint64_t p, IndRecord &rec)
{
    rec.head = reinterpret_cast<const MinChrPayload *>(payload + p);
    rec.subEvent = rec.head->recordKind == CHR_RECORD_KIND_SUB_EVENT;
    uint32_t headLen = rec.subEvent ? CHR_SUB_EVENT_HEAD_LEN : CHR_RECORD_HEAD_LEN;
    // The walk only guarantees a plain head, so the longer sub-event head needs this check before
    // its id is read.
    if (p + headLen > msgLen) {
        return false;
    }
    if (rec.subEvent) {
        uint16_t subEventId = 0;
        (void)memcpy_s(&subEventId, sizeof(subEventId), payload + p + SUB_EVENT_ID_OFFSET, sizeof(subEventId));
        rec.id = subEventId;
    } else {
        rec.id = rec.head->chrFlag.almId;
    }
    rec.msgKey = MakeMsgKey(rec.head->chrFlag.moduleId, rec.subEvent ? IND_TYPE_SUB_EVENT : IND_TYPE_PLAIN, rec.id);
    rec.data = payload + p + headLen;
    // The declared dataLen is capped by the bytes left after the head: with dataLen 50 and 10
    // bytes left, usable is 10.
    rec.usable = static_cast<uint32_t>(std::min<uint64_t>(rec.head->dataLen, msgLen - p - headLen));
    // The step uses the declared length in 64 bits, so it cannot wrap, and a truncated record puts
    // next past msgLen, which ends the walk.
    rec.next = p + headLen + static_cast<uint64_t>(rec.head->dataLen);
    return true;
}

std::string SubEventText(const IndRecord &rec)
{
    if (!rec.subEvent) {
        return std::string();
    }
    char text[SUB_EVENT_TEXT_MAX] = {0};
    int n = snprintf(text, sizeof(text), "{\"subEventId\":%u}", static_cast<uint32_t>(rec.id));
    return (n > 0) ? std::string(text) : std::string();
}
} // namespace

bool KivServer::ProcChrNotify()
{
    const auto *reply = reinterpret_cast<const ChrReply *>(m_recvMsgBuf);
    // The result is read only when the message carries it.
    if (reply->msgLen < CHR_REPLY_PAYLOAD_LEN) {
        KIV_LOGE("invalid msgLen: %u", reply->msgLen);
        return false;
    }
    ResultCnf record {};
    record.result = reply->result;
    KIV_LOGD("msgType: %u, msgSn: %u, msgLen: %u, chrPid: %u, result: %u", reply->msgType, reply->msgSn,
             reply->msgLen, reply->chrPid, reply->result);
    return Clients().SendNotifyMsg(MSG_ID_NOTIFY, reinterpret_cast<const uint8_t *>(&record), sizeof(record));
}

bool KivServer::ProcChrInd()
{
    auto *res = reinterpret_cast<ChrResOri *>(m_recvMsgBuf);
    if (res->msgLen < CHR_RECORD_HEAD_LEN) {
        KIV_LOGE("invalid msgLen: %u", res->msgLen);
        return false;
    }
    KIV_LOGD("msgType: %u, msgSn: %u, msgLen: %u", res->msgType, res->msgSn, res->msgLen);
    // The kit flag slot still holds the last confirmation's tag: no client's tag goes to everyone.
    res->kitFlag = KitFlag {};
    std::string jsonText;
    uint32_t dataFilter = 0;
    bool forward = false;
    // Format 0 keeps the raw path open; forward comes back true once a record is left for the
    // clients.
    if (!CheckIndPrepared(res, jsonText, dataFilter, 0, forward)) {
        KIV_LOGE("CheckIndPrepared failed");
        return false;
    }
    // With an empty configuration the message goes out even when the walk met no record; otherwise
    // scenes may have taken every record and nothing is left to send.
    if (m_configXmlParser.IsEmpty() || forward) {
        return Clients().SendIndMsg(MSG_ID_IND_DATA, dataFilter, m_recvMsgBuf, res->msgLen + RES_HEAD_LEN, jsonText);
    }
    return true;
}

bool KivServer::CheckIndPrepared(const ChrResOri *res, std::string &jsonText, uint32_t &dataFilter,
                                 uint32_t dataFormat, bool &forward)
{
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(res) + RES_HEAD_LEN;
    uint64_t msgLen = res->msgLen;
    bool raw = false;
    // The condition guarantees a readable plain head at p before the record is decoded.
    for (uint64_t p = 0; p + CHR_RECORD_HEAD_LEN < msgLen;) {
        IndRecord rec;
        if (!ReadIndRecord(payload, msgLen, p, rec)) {
            KIV_LOGE("Invalid msg size: %u", res->msgLen);
            return false;
        }
        p = rec.next;
        if (raw) {
            // The message goes whole and raw; a key message later in it still starts its scene.
            uint32_t filter = 0;
            if (!m_configXmlParser.IsEmpty() && GetDataFilter(rec.msgKey, filter)) {
                (void)ProcessGroupInd(rec.head, rec.id, rec.usable, filter);
            }
            continue;
        }
        // Without a filter the whole message is given up, but scenes that earlier records started
        // are not undone.
        if (!GetDataFilter(rec.msgKey, dataFilter)) {
            KIV_LOGE("GetDataFilter failed, msgKey: 0x%lx", static_cast<unsigned long>(rec.msgKey));
            return false;
        }
        if (!m_configXmlParser.IsEmpty() && ProcessGroupInd(rec.head, rec.id, rec.usable, dataFilter)) {
            continue;
        }
        forward = true;
        // One raw record turns the whole message raw: text of earlier records is cleared, and
        // dataFilter stays at 1 because later records use a variable of their own.
        if (dataFormat != DATA_FORMAT_JSON && dataFilter == DATA_FILTER_RAW) {
            jsonText.clear();
            raw = true;
            continue;
        }
        if (!ProcessNoGroupInd(rec.msgKey, rec.data, rec.usable, SubEventText(rec), jsonText)) {
            return false;
        }
    }
    return true;
}

bool KivServer::ProcessNoGroupInd(uint64_t msgKey, const uint8_t *data, uint32_t len, const std::string &subJson,
                                  std::string &jsonText)
{
    // Rendering into a local text leaves jsonText untouched on failure.
    std::string text;
    if (!GetJsonText(msgKey, data, len, text)) {
        return false;
    }
    KivRequestCache::UpdateJson(text, subJson);
    KIV_LOGD("%s", text.substr(0, JSON_LOG_MAX).c_str());
    KivRequestCache::UpdateJson(jsonText, text);
    return true;
}

} // namespace ZeKivService
