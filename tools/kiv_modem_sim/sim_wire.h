#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_WIRE_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/kiv_tool_parse.h"
#include "tools/common/kiv_tool_text.h"

// Byte layouts the simulated modem driver speaks on the kernel channel (all little-endian).
namespace KivModemSim {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t GENL_ID_CTRL = 16;
constexpr uint16_t NLMSG_ERROR = 2;
constexpr uint8_t CTRL_CMD_NEWFAMILY = 1;
constexpr uint8_t CTRL_CMD_GETFAMILY = 3;
constexpr uint16_t CTRL_ATTR_FAMILY_ID = 1;
constexpr uint16_t CTRL_ATTR_FAMILY_NAME = 2;
constexpr uint32_t NL_HDR_LEN = 16;
constexpr uint32_t GENL_HDR_LEN = 20;
constexpr uint32_t KERNEL_HEAD_LEN = 48;   // head before the CHR message in every kernel message
constexpr uint32_t NL_MSG_MAX = 4096;      // largest netlink message the service reads
constexpr uint32_t KIV_HDR_LEN = 24;
constexpr uint32_t SEG_HEAD_LEN = 12;      // control word and reserved bytes of every segment
constexpr uint32_t SEG_BODY_MIN = 20;      // the service drops packets with less data
constexpr uint32_t SEG_BODY_MAX = NL_MSG_MAX - KERNEL_HEAD_LEN - SEG_HEAD_LEN;
// Smallest configurable segment: room to keep every piece at SEG_BODY_MIN or more.
constexpr uint32_t SEG_SIZE_MIN = 2 * SEG_BODY_MIN;
constexpr uint32_t SEG_MARK_MORE = 2U << 30;
constexpr uint32_t RECORD_HDR_LEN = 24;
constexpr uint32_t SUB_EVENT_EXT_LEN = 28;
constexpr uint16_t RECORD_KIND_SUB_EVENT = 6;

// CHR message types.
constexpr uint32_t MSG_QUERY = 1;
constexpr uint32_t MSG_NOTIFY = 3;
constexpr uint32_t MSG_CNF = 4;
constexpr uint32_t MSG_IND = 9;
constexpr uint32_t MSG_IND_ALT = 10;
constexpr uint32_t MSG_SET_20 = 20;
constexpr uint32_t MSG_SET_21 = 21;
constexpr uint32_t MSG_SET_22 = 22;
constexpr uint32_t MSG_REPLY = 23;
constexpr uint32_t MSG_SWITCH = 24;
constexpr uint32_t MSG_REPLY_FAIL = 25;

void PutU16(Bytes &out, size_t at, uint16_t v);
void PutU32(Bytes &out, size_t at, uint32_t v);
void PutU64(Bytes &out, size_t at, uint64_t v);
uint16_t GetU16(const uint8_t *at);
uint32_t GetU32(const uint8_t *at);
uint64_t GetU64(const uint8_t *at);

// The tools' one hex dump and one hex grammar.
using KivToolText::ToHex;
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }
inline bool FromHex(const std::string &text, Bytes &out) { return KivToolParse::ParseHex(text, out); }

// Message key: moduleId << 32 | msgType << 16 | id.
inline uint64_t MsgKey(uint32_t moduleId, uint16_t msgType, uint16_t id)
{
    return (static_cast<uint64_t>(moduleId) << 32) | (static_cast<uint64_t>(msgType) << 16) | id;
}

// A request as the service sends it: netlink head, generic netlink head, body.
struct NlRequest {
    uint32_t nlmsgLen = 0;
    uint16_t type = 0;
    uint16_t flags = 0;
    uint32_t seq = 0;
    uint32_t pid = 0;
    uint8_t cmd = 0;
    uint8_t version = 0;
    const uint8_t *body = nullptr;  // bytes after the 20-byte head
    uint32_t bodyLen = 0;           // bounded by the datagram
};
bool ParseNlRequest(const uint8_t *data, size_t len, NlRequest &req);

// The family name attribute of a controller request, or false when it has none.
bool ParseFamilyName(const NlRequest &req, std::string &name);

// The controller's answer naming the family, attributes in the kernel's order.
Bytes BuildFamilyReply(const NlRequest &req, const std::string &name, uint16_t familyId);
// The kernel's error message (negative errno) quoting the request's head.
Bytes BuildErrorReply(const NlRequest &req, const uint8_t *reqData, size_t reqLen, int32_t error);

// A CHR message head (24 bytes) as carried at offset 20 of a request.
struct ChrHead {
    uint32_t control = 0;
    uint32_t msgType = 0;
    uint32_t msgSn = 0;
    uint32_t msgLen = 0;
    const uint8_t *payload = nullptr;
    uint32_t payloadLen = 0; // bytes present, at most msgLen
};
bool ParseChrHead(const uint8_t *body, size_t len, ChrHead &head);

// CHR message: 24-byte head and payload.
Bytes BuildChrMsg(uint32_t msgType, uint32_t msgSn, const Bytes &payload);
// 16-byte reply payload.
Bytes BuildReplyPayload(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t chrPid, uint32_t result);

// One record of a confirmation or indication.
struct RecordSpec {
    uint32_t moduleId = 0;
    uint16_t modemId = 0;
    uint16_t almId = 0;
    bool subEvent = false;
    uint16_t subEventId = 0;
    uint32_t subEventFlag = 0;
    Bytes data;
};
Bytes BuildRecord(const RecordSpec &rec, uint64_t timeStamp);

// Kernel messages (48-byte head + CHR bytes) carrying one CHR message, split into segments
// when it does not fit into one; every segment but the last carries the mark in bits 30..31.
std::vector<Bytes> BuildKernelMessages(const Bytes &chrMsg, uint16_t familyId, uint32_t portId,
                                       uint32_t segBodyMax = SEG_BODY_MAX);

} // namespace KivModemSim

#endif
