#ifndef KIV_V1_0_KIV_CLIENT_MSG_H
#define KIV_V1_0_KIV_CLIENT_MSG_H

// The client messages of the service, both directions: the 12-byte head, the message ids, the
// KitFlag and the record heads and results the answers carry. Used by the service, the tools and
// the tests alike; every field is little-endian on the wire.
#include <cstdint>

#include "v1_0/kiv_byte_order.h"

namespace ZeKivService {

// Head of every client message.
struct ZeMsgPacket {
    uint32_t magic;
    uint16_t msgId;
    uint16_t reserved;
    uint32_t msgLen;
};
static_assert(sizeof(ZeMsgPacket) == 12, "client message head is 12 bytes");

constexpr uint32_t ZE_MSG_HEAD_LEN = 12;
constexpr uint32_t ZE_MSG_MAGIC = 0x9F9F9F9F;
// Every engine request payload starts with the 8-byte KitFlag.
constexpr uint32_t ZE_KIT_FLAG_LEN = 8;
// Smallest request the client layer passes on: head, KitFlag and one 32-bit word.
constexpr uint32_t ZE_MIN_REQ_LEN = 24;
// Requests below this id go to the modem-log library, the others to the engine.
constexpr uint16_t ZE_MSG_ID_ENGINE_FIRST = 0x1000;

// Client message ids.
constexpr uint32_t MSG_ID_VERSION = 0x1000;
constexpr uint32_t MSG_ID_DATA_FORMAT = 0x1001;
constexpr uint32_t MSG_ID_QUERY = 0x1003;
constexpr uint32_t MSG_ID_RESULT = 0x1004;
constexpr uint32_t MSG_ID_CNF_DATA = 0x1005;
constexpr uint32_t MSG_ID_IND_DATA = 0x1006;
constexpr uint32_t MSG_ID_SETTING = 0x1007;
constexpr uint32_t MSG_ID_SETTING_CNF = 0x1008;
constexpr uint32_t MSG_ID_SETTING_PRIORITY = 0x1009;
constexpr uint32_t MSG_ID_SETTING_PRIORITY_CNF = 0x1010;
constexpr uint32_t MSG_ID_SETTING_EX = 0x1011;
constexpr uint32_t MSG_ID_SETTING_EX_CNF = 0x1012;
constexpr uint32_t MSG_ID_QUERY_EX = 0x1013;
constexpr uint32_t MSG_ID_SWITCH_CNF = 0x1015;
constexpr uint32_t MSG_ID_NOTIFY = 0x1016;
constexpr uint32_t MSG_ID_AP_REPORT = 0x1021;
constexpr uint32_t MSG_ID_GROUP_QUERY = 0x1023;
constexpr uint32_t MSG_ID_GROUP_QUERY_CNF = 0x1024;
constexpr uint32_t MSG_ID_GROUP_RES_CNF = 0x1025;
constexpr uint32_t MSG_ID_GROUP_RES_IND = 0x1026;
constexpr uint32_t MSG_ID_GROUP_CONFIG = 0x1027;
constexpr uint32_t MSG_ID_GROUP_CONFIG_CNF = 0x1028;
constexpr uint32_t MSG_ID_AMC = 0x1101;
constexpr uint32_t MSG_ID_UNKNOWN_CNF = 0xFFFF;

// Result values of ResultCnf and GroupQueryCnf.
constexpr uint32_t CHR_RESULT_OK = 0;
constexpr uint32_t CHR_RESULT_QUERY_FAILED = 1;
constexpr uint32_t CHR_RESULT_TIMEOUT = 2;
constexpr uint32_t CHR_RESULT_NO_SCENE = 3;

// Subscription mask bits; bit 0 also accepts the service-wide data filter override.
constexpr uint32_t ZE_FUNC_FILTER_RAW = 0x1;
constexpr uint32_t ZE_FUNC_FILTER_AMC = 0x4;

// Data formats a client sets with 0x1001.
constexpr uint32_t ZE_DATA_FORMAT_RAW = 0;
constexpr uint32_t ZE_DATA_FORMAT_JSON = 2;

constexpr uint32_t CHR_RECORD_HEAD_LEN = 24;
// A JSON-form record: the first 44 bytes of the record, its JSON length at offset 40, the text.
constexpr uint32_t ZE_JSON_RECORD_HEAD_LEN = 44;
constexpr uint32_t ZE_JSON_LEN_OFFSET = 40;
// GroupResHeader: 20 bytes, JSON length at offset 16.
constexpr uint32_t ZE_GROUP_HEAD_LEN = 20;
constexpr uint32_t ZE_GROUP_JSON_LEN_OFFSET = 16;

#pragma pack(push, 1)
// Opaque client tag, echoed in every answer to its request.
struct KitFlag {
    uint8_t data[8];
};

// One CHR message on one modem; also the first 8 bytes of every record.
struct ChrFlag {
    uint32_t moduleId;
    uint16_t modemId;
    uint16_t almId;
};

// Head of a CHR record inside a confirmation (0x1005) or indication (0x1006).
struct MinChrPayload {
    ChrFlag chrFlag;
    uint16_t unused;
    uint16_t recordKind;
    uint64_t timeStamp;
    uint32_t dataLen;
};

// 0x1004 and the setting answers.
struct ResultCnf {
    KitFlag kitFlag;
    uint32_t result;
};

// 0x1024.
struct GroupQueryCnf {
    KitFlag kitFlag;
    uint16_t sceneId;
    uint8_t modemId;
    uint8_t reserved;
    uint32_t result;
};

// 0x1028.
struct GroupConfigCnf {
    KitFlag kitFlag;
    uint8_t configType;
    uint8_t reserved[3];
    uint32_t result;
};

// Head of 0x1025 and 0x1026; the JSON text follows it.
struct GroupResHeader {
    KitFlag kitFlag;
    uint16_t sceneId;
    uint8_t modemId;
    uint8_t sceneFlags;
    uint16_t msgTotal;
    uint16_t isSceneQuery;
    uint32_t jsonLen;
};
#pragma pack(pop)

static_assert(sizeof(KitFlag) == ZE_KIT_FLAG_LEN, "KitFlag is 8 bytes");
static_assert(sizeof(ChrFlag) == 8, "ChrFlag is 8 bytes");
static_assert(sizeof(MinChrPayload) == CHR_RECORD_HEAD_LEN, "record head is 24 bytes");
static_assert(sizeof(ResultCnf) == 12, "ResultCnf is 12 bytes");
static_assert(sizeof(GroupQueryCnf) == 16, "GroupQueryCnf is 16 bytes");
static_assert(sizeof(GroupConfigCnf) == 16, "GroupConfigCnf is 16 bytes");
static_assert(sizeof(GroupResHeader) == ZE_GROUP_HEAD_LEN, "GroupResHeader is 20 bytes");

// Reads a head from at least ZE_MSG_HEAD_LEN bytes.
inline ZeMsgPacket ReadMsgHead(const uint8_t *p)
{
    return ZeMsgPacket {ReadLe32(p), ReadLe16(p + 4), ReadLe16(p + 6), ReadLe32(p + 8)};
}

// Writes a head into at least ZE_MSG_HEAD_LEN bytes.
inline void WriteMsgHead(uint8_t *p, const ZeMsgPacket &head)
{
    WriteLe32(p, head.magic);
    WriteLe16(p + 4, head.msgId);
    WriteLe16(p + 6, head.reserved);
    WriteLe32(p + 8, head.msgLen);
}

} // namespace ZeKivService

#endif
