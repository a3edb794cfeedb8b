// Scene results: the JSON text of confirmations and cached indications, time stamps, the head.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>

#include "engine/kiv_server.h"
#include "msgparser/ze_json_msg.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Builds the result of a scene from the confirmation copies in its group entry and the indication
// copies in m_indCache. AssembleGroupResult has UpdateGroupJson fill the text, confirmations first
// and then indications, and puts it with a header into a KivOutMsg that the caller delivers. Each
// copy is rendered by GetJsonText, given a wall-clock stamp by AddTimeStampForJson and merged into
// the shared text. Each pass ends by logging which keys replied and which did not.
constexpr uint32_t JSON_LOG_MAX = 256;
// Copies begin at record offset 8, so each offset here is the record's offset less 8: the time
// stamp at 4 stands at 12 in the record. A change in MakeRecordCopy must be matched here.
constexpr uint32_t COPY_TIME_STAMP_OFFSET = 4;
constexpr uint32_t COPY_DATA_LEN_OFFSET = 12;
constexpr uint32_t COPY_KIND_OFFSET = 2;
constexpr uint32_t COPY_DATA_OFFSET = 16;
constexpr uint32_t COPY_SUB_EVENT_FLAG_OFFSET = 40;
// Sub-event data starts 28 bytes after the place of plain data, behind the fields that a sub-event
// adds.
constexpr uint32_t COPY_SUB_EVENT_DATA_OFFSET = 44;
constexpr uint16_t IND_TYPE_PLAIN = 1;
constexpr uint16_t IND_TYPE_SUB_EVENT = 2;
constexpr float SLICE_TICKS_PER_SEC = 32764.0f;
constexpr double MS_PER_SEC = 1000.0;
constexpr int64_t TIME_BASE_REFRESH_MS = 10000;
constexpr size_t KEYS_PER_LOG_LINE = 6;
// The prefix 0x, 16 hex digits and the closing zero make 19.
constexpr size_t HEX_KEY_TEXT_MAX = 19;
constexpr uint8_t SCENE_TYPE_MASK = 0x7;
constexpr uint8_t SUB_EVENT_FLAG_SHIFT = 3;

// Zero when the field does not lie wholly inside the copy, so a short copy is never read past its
// end.
uint32_t CopyU32(const uint8_t *copy, uint32_t len, uint32_t offset)
{
    uint32_t v = 0;
    if (len >= offset + sizeof(v)) {
        (void)memcpy_s(&v, sizeof(v), copy + offset, sizeof(v));
    }
    return v;
}

uint32_t CopyU32(const std::vector<uint8_t> &copy, uint32_t offset)
{
    return CopyU32(copy.data(), static_cast<uint32_t>(copy.size()), offset);
}

// The time stamp sits at offset 4, which is not a multiple of 8, so its bytes are copied instead
// of read through a uint64_t pointer.
uint64_t CopyU64(const uint8_t *copy, uint32_t len, uint32_t offset)
{
    uint64_t v = 0;
    if (len >= offset + sizeof(v)) {
        (void)memcpy_s(&v, sizeof(v), copy + offset, sizeof(v));
    }
    return v;
}

// The data bytes a copy holds from dataOffset on, never more than its dataLen says.
uint32_t HeldDataLen(uint32_t copyLen, uint32_t dataLen, uint32_t dataOffset)
{
    // A copy shorter than the offset holds no data; the test keeps the unsigned subtraction from
    // wrapping. With copyLen 26, offset 16 and dataLen 50, held is 10 and 10 is returned.
    uint32_t held = (copyLen > dataOffset) ? copyLen - dataOffset : 0;
    return std::min(held, dataLen);
}

uint64_t WallClockMs()
{
    struct timeval tv {};
    (void)gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

std::string Head(const std::string &text)
{
    return text.substr(0, JSON_LOG_MAX);
}
} // namespace

GroupResHeader KivServer::BuildGroupResHeader(const ChrGroupReqInfo &info, bool subEventFlag)
{
    GroupResHeader header {};
    header.kitFlag = info.kitFlag;
    header.sceneId = info.groupHead.msgInfo.sceneId;
    header.modemId = info.groupHead.msgInfo.modemId;
    // Scene type in the low three bits, sub-event flag in bit 3: type 2 with the flag set gives 2
    // + 8 = 10.
    header.sceneFlags = static_cast<uint8_t>((info.groupHead.msgInfo.sceneType & SCENE_TYPE_MASK) |
                                             ((subEventFlag ? 1 : 0) << SUB_EVENT_FLAG_SHIFT));
    header.msgTotal = info.groupHead.msgTotal;
    header.isSceneQuery = info.groupHead.isSceneQuery;
    header.jsonLen = 0;
    return header;
}

// Only assembles; sending is left to the caller. A waiting client gets either the result or the
// timeout confirmation, while a query with client id 0 becomes an indication, even with empty
// text. triggerDataFilter is used only for that indication.
KivOutMsg KivServer::AssembleGroupResult(uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t triggerDataFilter)
{
    const ChrMsgInfo &msgInfo = info.groupHead.msgInfo;
    KivOutMsg out;
    bool subEventFlag = false;
    // Must run before the header is built, because the indication pass decides subEventFlag.
    UpdateGroupJson(msgInfo.sceneId, msgInfo.modemId, groupMsgSn, subEventFlag, info.groupHead.cnfDatas, out.json);
    out.clientId = info.clientId;
    if (out.json.empty() && info.clientId != 0) {
        // Nothing arrived for the scene: the client gets the timeout result, never an empty 0x1025.
        GroupQueryCnf cnf {info.kitFlag, msgInfo.sceneId, msgInfo.modemId, 0, CHR_RESULT_TIMEOUT};
        out.kind = KivOutMsg::Kind::CNF;
        out.msgId = MSG_ID_GROUP_QUERY_CNF;
        auto *p = reinterpret_cast<const uint8_t *>(&cnf);
        out.record.assign(p, p + sizeof(cnf));
        return out;
    }
    GroupResHeader header = BuildGroupResHeader(info, subEventFlag);
    auto *p = reinterpret_cast<const uint8_t *>(&header);
    out.record.assign(p, p + sizeof(header));
    if (info.clientId == 0) {
        out.kind = KivOutMsg::Kind::IND;
        out.msgId = MSG_ID_GROUP_RES_IND;
        out.dataFilter = triggerDataFilter;
    } else {
        out.kind = KivOutMsg::Kind::CNF;
        out.msgId = MSG_ID_GROUP_RES_CNF;
    }
    return out;
}

void KivServer::UpdateGroupJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn, bool &subEventFlag,
                                const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas, std::string &jsonText)
{
    UpdateGroupCnfJson(sceneId, modemId, groupMsgSn, cnfDatas, jsonText);
    UpdateGroupIndJson(sceneId, modemId, groupMsgSn, subEventFlag, jsonText);
}

void KivServer::UpdateGroupCnfJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn,
                                   const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas,
                                   std::string &jsonText)
{
    KIV_LOGI("sceneId: %u, groupMsgSn: %u, modemId: %u, cnf total count: %u", static_cast<uint32_t>(sceneId),
             groupMsgSn, static_cast<uint32_t>(modemId), static_cast<uint32_t>(cnfDatas.size()));
    // Confirmations in the order the scene configures them (the map itself keeps no order).
    std::vector<uint64_t> order;
    std::vector<ChrInfo> cnfChrInfos;
    (void)m_configXmlParser.GetConfigInfo(sceneId, modemId, false, cnfChrInfos);
    // Follows the configuration, taking a key once and only if it has a slot: a list of A, B, A
    // gives A, B.
    for (const ChrInfo &info : cnfChrInfos) {
        // Must keep the layout of CnfKey, which made the keys of cnfDatas.
        uint64_t key = (static_cast<uint64_t>(info.moduleId) << 32) | info.almId;
        if (cnfDatas.count(key) != 0 && std::find(order.begin(), order.end(), key) == order.end()) {
            order.push_back(key);
        }
    }
    // Slots that the configuration does not list go to the end, so their answers still reach the
    // result.
    for (const auto &entry : cnfDatas) {
        if (std::find(order.begin(), order.end(), entry.first) == order.end()) {
            order.push_back(entry.first);
        }
    }
    std::vector<uint64_t> replied;
    std::vector<uint64_t> noReply;
    for (uint64_t cnfKey : order) {
        const ChrCnfDataInfo &info = cnfDatas.at(cnfKey);
        std::vector<std::string> texts;
        for (const RecordData &copy : info.datas) {
            uint32_t dataLen =
                HeldDataLen(copy.len, CopyU32(copy.data.get(), copy.len, COPY_DATA_LEN_OFFSET), COPY_DATA_OFFSET);
            std::string text;
            // std::min keeps the pointer inside the block or at its end when the copy is shorter
            // than its head; dataLen is 0 then.
            if (!GetJsonText(cnfKey, copy.data.get() + std::min(copy.len, COPY_DATA_OFFSET), dataLen, text)) {
                KIV_LOGE("GetJsonText failed, sceneId: %u, groupMsgSn: %u, modemId: %u, msgKey: 0x%lx",
                         static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<uint32_t>(modemId),
                         static_cast<unsigned long>(cnfKey));
                continue;
            }
            AddTimeStampForJson(text, CopyU64(copy.data.get(), copy.len, COPY_TIME_STAMP_OFFSET));
            texts.push_back(std::move(text));
        }
        std::string array;
        AddArrayForJson(texts, array);
        // Empty covers both a slot without copies and one whose copies could not be rendered or
        // joined.
        if (array.empty()) {
            noReply.push_back(cnfKey);
            continue;
        }
        KivRequestCache::UpdateJson(jsonText, array);
        replied.push_back(cnfKey);
        KIV_LOGD("msgKey: 0x%lx, cnfJson: %s", static_cast<unsigned long>(cnfKey), Head(array).c_str());
    }
    PrintGroupMsgReply(sceneId, groupMsgSn, false, replied, noReply);
}

void KivServer::UpdateGroupIndJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn, bool &subEventFlag,
                                   std::string &jsonText)
{
    std::vector<ChrInfo> indChrInfos;
    if (!m_configXmlParser.GetConfigInfo(sceneId, modemId, true, indChrInfos)) {
        return;
    }
    KIV_LOGI("groupMsgSn: %u, sceneId: %u, modemId: %u, ind total count: %u", groupMsgSn,
             static_cast<uint32_t>(sceneId), static_cast<uint32_t>(modemId),
             static_cast<uint32_t>(indChrInfos.size()));
    std::vector<uint64_t> keys;
    for (const ChrInfo &info : indChrInfos) {
        // Duplicates stay in keys, so that keys, entries and indChrInfos share the index i.
        keys.push_back((static_cast<uint64_t>(info.moduleId) << 32) | info.almId);
    }
    std::vector<KivIndCache::Entry> entries = m_indCache.Lookup(keys);
    std::vector<uint64_t> replied;
    std::vector<uint64_t> noReply;
    for (size_t i = 0; i < indChrInfos.size(); ++i) {
        uint64_t indKey = keys[i];
        // A message listed twice in a scene is one member of the result, not two of the same name.
        if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), indKey) !=
            keys.begin() + static_cast<std::ptrdiff_t>(i)) {
            continue;
        }
        // The cache key has no type; bits 16 to 31 get the configured one here for the log, so key
        // 0x1200000034 with type 2 becomes 0x1200020034.
        uint64_t wanted = indKey | (static_cast<uint64_t>(indChrInfos[i].msgType) << 16);
        const std::vector<uint8_t> &copy = entries[i].copy;
        if (!entries[i].found || copy.size() < COPY_DATA_OFFSET) {
            noReply.push_back(wanted);
            continue;
        }
        // Low byte first: bytes 0x34 0x12 give 0x1234.
        uint16_t kind = static_cast<uint16_t>(copy[COPY_KIND_OFFSET] | (copy[COPY_KIND_OFFSET + 1] << 8));
        uint16_t type = (kind == CHR_RECORD_KIND_SUB_EVENT) ? IND_TYPE_SUB_EVENT : IND_TYPE_PLAIN;
        // Plain and sub-event records of one module and id share a cache key, so the copy found
        // may be of the other type and would be rendered under the wrong message key.
        if (type != indChrInfos[i].msgType) {
            KIV_LOGE("ind data, err msgType, sceneId: %u, groupMsgSn: %u, msgKey: 0x%lx, msgType: %u",
                     static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<unsigned long>(indKey),
                     static_cast<uint32_t>(type));
            noReply.push_back(wanted);
            continue;
        }
        uint64_t msgKey = indKey | (static_cast<uint64_t>(type) << 16);
        uint32_t dataOffset = COPY_DATA_OFFSET;
        if (type == IND_TYPE_SUB_EVENT) {
            dataOffset = COPY_SUB_EVENT_DATA_OFFSET;
            // One sub-event with a nonzero flag is enough to mark the whole scene; later records
            // cannot clear it.
            subEventFlag = subEventFlag || CopyU32(copy, COPY_SUB_EVENT_FLAG_OFFSET) != 0;
        }
        auto len = static_cast<uint32_t>(copy.size());
        uint32_t dataLen = HeldDataLen(len, CopyU32(copy, COPY_DATA_LEN_OFFSET), dataOffset);
        std::string text;
        if (!GetJsonText(msgKey, copy.data() + std::min(len, dataOffset), dataLen, text)) {
            KIV_LOGE("ind: GetJsonText failed, sceneId: %u, groupMsgSn: %u, modemId: %u, msgKey: 0x%lx",
                     static_cast<uint32_t>(sceneId), groupMsgSn, static_cast<uint32_t>(modemId),
                     static_cast<unsigned long>(msgKey));
            continue;
        }
        AddTimeStampForJson(text, CopyU64(copy.data(), len, COPY_TIME_STAMP_OFFSET));
        KivRequestCache::UpdateJson(jsonText, text);
        replied.push_back(msgKey);
        KIV_LOGD("msgKey: 0x%lx, indJson: %s", static_cast<unsigned long>(msgKey), Head(text).c_str());
    }
    PrintGroupMsgReply(sceneId, groupMsgSn, true, replied, noReply);
}

// Puts timestamp_ first into the object that follows the first colon: {"Msg":{"a":1}} becomes
// {"Msg":{"timestamp_":5,"a":1}}. The record's stamp counts ticks, so it is turned into
// milliseconds through a pair of bases, m_systemTime for the wall clock and m_sliceTime for the
// ticks.
void KivServer::AddTimeStampForJson(std::string &jsonText, uint64_t timeStamp)
{
    size_t colon = jsonText.find(':');
    // Only a message whose value is an object takes the member; other values are left whole.
    if (colon == std::string::npos || colon + 1 >= jsonText.size() || jsonText[colon + 1] != '{') {
        return;
    }
    uint64_t now = WallClockMs();
    int64_t interval = static_cast<int64_t>(now - m_systemTime.load());
    // The bases are taken anew when they are more than 10 seconds old or the record's stamp is
    // zero.
    if (timeStamp == 0 || interval > TIME_BASE_REFRESH_MS) {
        KIV_LOGI("m_systemTime: %llu, curSystemTime: %llu, timeInterval: %lld, timeStamp: %llu",
                 static_cast<unsigned long long>(m_systemTime.load()), static_cast<unsigned long long>(now),
                 static_cast<long long>(interval), static_cast<unsigned long long>(timeStamp));
        UpdateSystemBaseTime();
    }
    // Single precision, as the stamps have always been computed; the base keeps the span short.
    auto ticks = static_cast<float>(static_cast<int64_t>(timeStamp - m_sliceTime.load()));
    // The difference is signed, so a record may be older than the base: 16382 ticks before it give
    // -0.5 s, or -500 ms. A float holds whole ticks exactly up to 16777216, about 512 seconds.
    double offsetMs = static_cast<double>(ticks / SLICE_TICKS_PER_SEC) * MS_PER_SEC;
    double stamp = static_cast<double>(m_systemTime.load()) + offsetMs;
    // Converting a negative double to an unsigned integer is undefined, so a stamp below zero
    // becomes 0.
    uint64_t stampMs = (stamp > 0) ? static_cast<uint64_t>(stamp) : 0;
    // An empty value object takes the member without a trailing comma.
    bool emptyValue = colon + 2 < jsonText.size() && jsonText[colon + 2] == '}';
    std::string inserted = ":{\"timestamp_\":" + std::to_string(stampMs) + (emptyValue ? "" : ",");
    // The old colon and brace are already part of inserted, so the rest starts two characters
    // after the colon.
    jsonText = jsonText.substr(0, colon) + inserted + jsonText.substr(colon + 2);
}

// No text leaves jsonText as it was, one text is taken unchanged, and only two or more become an
// array. UpdateGroupCnfJson passes an empty jsonText, so a renderer that cannot be created shows
// up there as no reply.
void KivServer::AddArrayForJson(const std::vector<std::string> &jsonTexts, std::string &jsonText)
{
    if (jsonTexts.empty()) {
        return;
    }
    if (jsonTexts.size() == 1) {
        jsonText = jsonTexts[0];
        return;
    }
    std::shared_ptr<ZeJsonMsg> renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    if (renderer == nullptr) {
        KIV_LOGE("CreateZeJsonMsg failed");
        return;
    }
    (void)renderer->ConcatenateArrayJson(jsonTexts, jsonText);
}

void KivServer::PrintGroupMsgReply(uint16_t sceneId, uint32_t groupMsgSn, bool isInd,
                                   const std::vector<uint64_t> &replied, const std::vector<uint64_t> &noReply)
{
    KIV_LOGI("sceneId: %u, groupMsgSn: %u, isInd: %d, reply/noReply count:%d/%d", static_cast<uint32_t>(sceneId),
             groupMsgSn, isInd ? 1 : 0, static_cast<int>(replied.size()), static_cast<int>(noReply.size()));
    PrintGroupReply(sceneId, groupMsgSn, isInd, true, replied);
    PrintGroupReply(sceneId, groupMsgSn, isInd, false, noReply);
}

void KivServer::PrintGroupReply(uint16_t sceneId, uint32_t groupMsgSn, bool isInd, bool isReply,
                                const std::vector<uint64_t> &keys)
{
    const char *label = isReply ? "reply" : "noReply";
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i) {
        // A full line goes out before the next key is added: 14 keys make lines of 6, 6 and 2, the
        // last one after the loop.
        if (i > 0 && i % KEYS_PER_LOG_LINE == 0) {
            KIV_LOGI("sceneId:%u, groupMsgSn:%u, isInd:%d, %s: %s", static_cast<uint32_t>(sceneId), groupMsgSn,
                     isInd ? 1 : 0, label, text.c_str());
            text.clear();
        }
        if (!GetPrintHexStr(keys[i], text)) {
            KIV_LOGE("GetPrintHexStr failed, sceneId: %u, groupMsgSn: %u, isInd: %d, %s",
                     static_cast<uint32_t>(sceneId), groupMsgSn, isInd ? 1 : 0, label);
            return;
        }
    }
    if (!text.empty()) {
        KIV_LOGI("sceneId:%u, groupMsgSn:%u, isInd:%d, %s: %s", static_cast<uint32_t>(sceneId), groupMsgSn,
                 isInd ? 1 : 0, label, text.c_str());
    }
}

// Appends the key to text, after a comma if text already holds one; on failure text is unchanged.
bool KivServer::GetPrintHexStr(uint64_t key, std::string &text)
{
    char buf[HEX_KEY_TEXT_MAX] = {0};
    int n = sprintf_s(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(key));
    if (n < 0) {
        KIV_LOGE("sprintf_s failed, printLen: %d", n);
        return false;
    }
    if (!text.empty()) {
        text += ',';
    }
    text += buf;
    return true;
}

} // namespace ZeKivService
