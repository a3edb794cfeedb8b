#ifndef KIV_CLIENTS_KIV_MSG_PACKET_H
#define KIV_CLIENTS_KIV_MSG_PACKET_H

#include <cstdint>

#include "utils/kiv_byte_order.h"

namespace ZeKivService {

// Head of every client message, both directions; little-endian on the wire.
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

// Client message ids the client layer itself looks at.
constexpr uint16_t ZE_MSG_ID_ENGINE_FIRST = 0x1000;
constexpr uint16_t ZE_MSG_ID_GROUP_CNF = 0x1025;
constexpr uint16_t ZE_MSG_ID_GROUP_IND = 0x1026;
constexpr uint16_t ZE_MSG_ID_AMC = 0x1101;

// Subscription mask bit of AMC messages.
constexpr uint32_t ZE_FUNC_FILTER_AMC = 0x4;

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
