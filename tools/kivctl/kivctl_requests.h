#ifndef KIV_TOOLS_KIVCTL_REQUESTS_H
#define KIV_TOOLS_KIVCTL_REQUESTS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/kiv_tool_parse.h"
#include "v1_0/kiv_client_msg.h"

namespace Kivctl {

using KitFlag = std::array<uint8_t, 8>;

struct ChrFlagArg {
    uint32_t moduleId = 0;
    uint16_t modemId = 0;
    uint16_t almId = 0;
};

using ZeKivService::MSG_ID_DATA_FORMAT;
using ZeKivService::MSG_ID_QUERY;
using ZeKivService::MSG_ID_QUERY_EX;
using ZeKivService::MSG_ID_VERSION;

// Every number option follows the tools' one number grammar.
using KivToolParse::ParseNumber;
// "MODULE:MODEM:ALM", each part a number.
bool ParseChrFlag(const std::string &text, ChrFlagArg &flag);
// 16 hex digits.
bool ParseKitFlag(const std::string &text, KitFlag &kitFlag);

// The 12-byte head (magic, msgId, 0, payload length) and the payload.
std::vector<uint8_t> BuildRequest(uint16_t msgId, const std::vector<uint8_t> &payload);
// KitFlag and four zero bytes: the client layer passes requests from 24 bytes on.
std::vector<uint8_t> BuildVersionPayload(const KitFlag &kitFlag);
std::vector<uint8_t> BuildFormatPayload(const KitFlag &kitFlag, uint32_t format);
// KitFlag, 12 bytes the engine does not read, then one 8-byte ChrFlag per message.
std::vector<uint8_t> BuildQueryPayload(const KitFlag &kitFlag, const std::vector<ChrFlagArg> &flags);
// KitFlag, 12 unread bytes, the ChrFlag, then the parameter bytes.
std::vector<uint8_t> BuildQueryExPayload(const KitFlag &kitFlag, const ChrFlagArg &flag,
                                         const std::vector<uint8_t> &params);
// KitFlag, 12 unread bytes, then the setting bytes.
std::vector<uint8_t> BuildSettingPayload(const KitFlag &kitFlag, const std::vector<uint8_t> &setting);

} // namespace Kivctl

#endif
