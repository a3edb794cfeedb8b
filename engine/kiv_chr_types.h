#ifndef KIV_ENGINE_KIV_CHR_TYPES_H
#define KIV_ENGINE_KIV_CHR_TYPES_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "v1_0/kiv_client_msg.h"

namespace ZeKivService {

// Kernel message types (KivHeader msgType).
constexpr uint32_t CHR_MSG_QUERY = 1;
constexpr uint32_t CHR_MSG_NOTIFY = 3;
constexpr uint32_t CHR_MSG_CNF = 4;
constexpr uint32_t CHR_MSG_IND = 9;
constexpr uint32_t CHR_MSG_IND_EX = 10;
constexpr uint32_t CHR_MSG_SETTING_BLACK_LIST = 20;
constexpr uint32_t CHR_MSG_SETTING_PRIORITY = 21;
constexpr uint32_t CHR_MSG_SETTING_EX = 22;
constexpr uint32_t CHR_MSG_REPLY = 23;
constexpr uint32_t CHR_MSG_REPLY_OK = 24;
constexpr uint32_t CHR_MSG_SWITCH = 24;
constexpr uint32_t CHR_MSG_REPLY_FAIL = 25;

constexpr uint32_t KIV_HEADER_LEN = 24;
constexpr uint32_t KIV_REQ_MSG_MAX_LEN = 4096;
constexpr uint32_t KIV_REQ_PAYLOAD_MAX_LEN = KIV_REQ_MSG_MAX_LEN - KIV_HEADER_LEN;
constexpr uint32_t KIV_RECV_MSG_BUF_LEN = 65536;
constexpr uint32_t KIV_RECV_MSG_OFFSET = 8;
constexpr uint32_t CHR_SUB_EVENT_HEAD_LEN = 52;
constexpr uint16_t CHR_RECORD_KIND_SUB_EVENT = 6;
constexpr uint32_t CHR_REPLY_PAYLOAD_LEN = 16;

#pragma pack(push, 1)
// One scene on one modem.
struct ChrMsgInfo {
    uint16_t sceneId;
    uint8_t modemId;
    uint8_t sceneType;
};

// The 24-byte head of every message on the kernel channel.
struct KivHeader {
    uint32_t control;
    uint8_t reserved[8];
    uint32_t msgType;
    uint32_t msgSn;
    uint32_t msgLen;
};

// An inbound message as the report thread assembles it in its receive buffer.
struct ChrResOri {
    KitFlag kitFlag;
    uint32_t msgType;
    uint32_t msgSn;
    uint32_t msgLen;
};

// Reply (types 23 to 25) and notification (type 3) as assembled in the receive buffer.
struct ChrReply {
    KitFlag kitFlag;
    uint32_t msgType;
    uint32_t msgSn;
    uint32_t msgLen;
    uint32_t moduleId;
    uint16_t modemId;
    uint16_t almId;
    uint32_t chrPid;
    uint32_t result;
};

struct ChrSwitchPayload {
    uint32_t reserved[2];
    uint32_t on;
};
#pragma pack(pop)

static_assert(sizeof(ChrMsgInfo) == 4, "ChrMsgInfo is 4 bytes");
static_assert(sizeof(KivHeader) == KIV_HEADER_LEN, "KivHeader is 24 bytes");
static_assert(sizeof(ChrResOri) == 20, "ChrResOri head is 20 bytes; the payload follows it");
static_assert(sizeof(ChrReply) == 36, "ChrReply is 20 + 16 bytes");
static_assert(sizeof(ChrSwitchPayload) == 12, "switch payload is 12 bytes");

inline bool operator==(const ChrFlag &a, const ChrFlag &b)
{
    return a.moduleId == b.moduleId && a.modemId == b.modemId && a.almId == b.almId;
}

inline uint64_t MakeMsgKey(uint32_t moduleId, uint16_t msgType, uint16_t id)
{
    return (static_cast<uint64_t>(moduleId) << 32) | (static_cast<uint64_t>(msgType) << 16) | id;
}

// One cached single request.
struct ChrReqInfo {
    uint32_t clientId = 0;
    int64_t reqTime = 0;
    KitFlag kitFlag {};
    uint32_t msgType = 0;
    std::vector<ChrFlag> chrFlags;
    std::string jsonText;
};

// Owned record copy: record bytes from offset 8 on, as far as they were present.
struct FreeDeleter {
    void operator()(uint8_t *p) const { free(p); }
};
using RecordCopy = std::unique_ptr<uint8_t, FreeDeleter>;

struct RecordData {
    RecordCopy data;
    uint32_t len = 0;
};

struct ChrCnfDataInfo {
    std::vector<RecordData> datas;
};

struct ChrGroupHead {
    ChrMsgInfo msgInfo {};
    uint16_t msgTotal = 0;
    uint16_t isSceneQuery = 0;
    std::unordered_map<uint64_t, ChrCnfDataInfo> cnfDatas;

    // Configuration requests keep their type in the two 16-bit fields as one word.
    uint32_t ConfigTypeWord() const { return static_cast<uint32_t>(msgTotal) | (static_cast<uint32_t>(isSceneQuery) << 16); }
    void SetConfigTypeWord(uint32_t word)
    {
        msgTotal = static_cast<uint16_t>(word & 0xFFFF);
        isSceneQuery = static_cast<uint16_t>(word >> 16);
    }
};

struct ChrGroupReqInfo {
    uint32_t clientId = 0;
    int64_t reqTime = 0;
    KitFlag kitFlag {};
    ChrGroupHead groupHead;
};

struct IndData {
    uint64_t arrivalTime = 0;
    RecordData record;
};

} // namespace ZeKivService

#endif
