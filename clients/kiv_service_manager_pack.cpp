// Pack forms of outbound client messages: raw, JSON and group.
#include "clients/kiv_service_manager.h"

#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Records longer than the JSON-form head carry their JSON text after it.
constexpr uint32_t JSON_RECORD_MIN_LEN = ZE_JSON_RECORD_HEAD_LEN + 1;

// The pack must already have its full size: bytes are written in place, bounded by what remains
// after offset. A count of 0 succeeds without touching src.
bool AppendBytes(std::vector<uint8_t> &pack, size_t offset, const void *src, size_t count)
{
    if (count == 0) {
        return true;
    }
    if (memcpy_s(pack.data() + offset, pack.size() - offset, src, count) != EOK) {
        KIV_LOGE("memcpy_s failed, offset: %zu, count: %zu", offset, count);
        return false;
    }
    return true;
}
} // namespace

// length goes in as the record length and comes out as the reported length, changed only on
// success. A 20-byte record without JSON gives a 32-byte pack and a length of 32. After a failed
// copy the pack is empty.
void KivServiceManager::FillMsgPack(std::vector<uint8_t> &pack, uint32_t msgId, const uint8_t *msg,
                                    uint32_t &length, const std::string &json)
{
    if (msg == nullptr) {
        KIV_LOGI("FillMsgPack, invalid msg, msgId: 0x%x, msgLen: %u", msgId, length);
        return;
    }
    if (msgId == MSG_ID_GROUP_RES_CNF || msgId == MSG_ID_GROUP_RES_IND) {
        ZeMsgPacket head {ZE_MSG_MAGIC, static_cast<uint16_t>(msgId), 0, length};
        FillGroupMsgPack(json, head, pack, msg, length);
        return;
    }
    uint32_t jsonLen = static_cast<uint32_t>(json.size());
    // Both conditions are needed; otherwise the record goes out raw and the text is left out. In
    // JSON form only the record's head is copied, and the text takes the place of whatever
    // followed it.
    bool jsonForm = jsonLen > 0 && length >= JSON_RECORD_MIN_LEN;
    uint32_t bodyLen = jsonForm ? ZE_JSON_RECORD_HEAD_LEN : length;
    uint32_t payloadLen = jsonForm ? ZE_JSON_RECORD_HEAD_LEN + jsonLen : length;
    pack.assign(static_cast<size_t>(ZE_MSG_HEAD_LEN) + payloadLen, 0);
    WriteMsgHead(pack.data(), ZeMsgPacket {ZE_MSG_MAGIC, static_cast<uint16_t>(msgId), 0, payloadLen});
    if (!AppendBytes(pack, ZE_MSG_HEAD_LEN, msg, bodyLen)) {
        pack.clear();
        return;
    }
    if (jsonForm) {
        // The record's JSON length field travels in the pack; the caller's record stays as it is.
        WriteLe32(pack.data() + ZE_MSG_HEAD_LEN + ZE_JSON_LEN_OFFSET, jsonLen);
        if (!AppendBytes(pack, ZE_MSG_HEAD_LEN + ZE_JSON_RECORD_HEAD_LEN, json.data(), jsonLen)) {
            pack.clear();
            return;
        }
    }
    length = ZE_MSG_HEAD_LEN + payloadLen;
}

void KivServiceManager::FillGroupMsgPack(const std::string &json, const ZeMsgPacket &head,
                                         std::vector<uint8_t> &pack, const uint8_t *msg, uint32_t &length)
{
    // A group record must be exactly the group head, because the text is placed directly after it.
    if (json.empty() || length != ZE_GROUP_HEAD_LEN || msg == nullptr) {
        KIV_LOGI("FillGroupMsgPack, msgLen: %u == sizeof(GroupResHeader): %u, jsonText: %s", length,
                 ZE_GROUP_HEAD_LEN, json.c_str());
        pack.clear();
        return;
    }
    uint32_t jsonLen = static_cast<uint32_t>(json.size());
    pack.assign(static_cast<size_t>(ZE_MSG_HEAD_LEN) + ZE_GROUP_HEAD_LEN + jsonLen, 0);
    // The head keeps msgLen 20 while the reported length grows by the JSON text.
    WriteMsgHead(pack.data(), head);
    if (!AppendBytes(pack, ZE_MSG_HEAD_LEN, msg, ZE_GROUP_HEAD_LEN) ||
        !AppendBytes(pack, ZE_MSG_HEAD_LEN + ZE_GROUP_HEAD_LEN, json.data(), jsonLen)) {
        pack.clear();
        return;
    }
    // Written after the record is copied, since that copy would overwrite the field.
    WriteLe32(pack.data() + ZE_MSG_HEAD_LEN + ZE_GROUP_JSON_LEN_OFFSET, jsonLen);
    // Unlike FillMsgPack, the 12-byte message head is not counted. A 20-byte record with 30 bytes
    // of text makes a 62-byte pack reported as 50.
    length += jsonLen;
}

} // namespace ZeKivService
