/*
 * Parses the identifiers a request carries and assembles its bytes. The payload builders start
 * with the KitFlag and append what their request needs; BuildRequest then puts the head in front
 * of the finished payload. Multi-byte numbers are written low byte first, whatever the host's byte
 * order.
 */
#include "kivctl_requests.h"

#include "kivctl_message.h"

namespace Kivctl {
namespace {
constexpr size_t UNREAD_LEN = 12;

void PutLe(std::vector<uint8_t> &out, uint64_t value, int bytes)
{
    // 0x1023 in two bytes becomes 23 10.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Eight bytes: 0x1f:0:3 becomes 1f 00 00 00, 00 00, 03 00.
void PutFlag(std::vector<uint8_t> &out, const ChrFlagArg &flag)
{
    PutLe(out, flag.moduleId, 4);
    PutLe(out, flag.modemId, 2);
    PutLe(out, flag.almId, 2);
}

std::vector<uint8_t> KitAndUnread(const KitFlag &kitFlag)
{
    std::vector<uint8_t> out(kitFlag.begin(), kitFlag.end());
    // Zero-fills the unread bytes, so what the callers append starts at offset 20.
    out.resize(out.size() + UNREAD_LEN, 0);
    return out;
}
} // namespace

bool ParseChrFlag(const std::string &text, ChrFlagArg &flag)
{
    size_t first = text.find(':');
    // Exactly two colons are required: "1:2" and "1:2:3:4" both fail. In "0x1f:0:3" they stand at
    // 4 and 6, which leaves "0" as the middle part.
    size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos || text.find(':', second + 1) != std::string::npos) {
        return false;
    }
    uint64_t module = 0;
    uint64_t modem = 0;
    uint64_t alm = 0;
    // Parses into locals first, so flag is untouched on failure; the limits make the narrowing
    // casts below lossless.
    if (!ParseNumber(text.substr(0, first), UINT32_MAX, module) ||
        !ParseNumber(text.substr(first + 1, second - first - 1), UINT16_MAX, modem) ||
        !ParseNumber(text.substr(second + 1), UINT16_MAX, alm)) {
        return false;
    }
    flag.moduleId = static_cast<uint32_t>(module);
    flag.modemId = static_cast<uint16_t>(modem);
    flag.almId = static_cast<uint16_t>(alm);
    return true;
}

bool ParseKitFlag(const std::string &text, KitFlag &kitFlag)
{
    std::vector<uint8_t> bytes;
    // The size check protects the copy below, which writes as many bytes as were parsed into a
    // fixed array of 8.
    if (!ParseHex(text, bytes) || bytes.size() != kitFlag.size()) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), kitFlag.begin());
    return true;
}

std::vector<uint8_t> BuildRequest(uint16_t msgId, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out;
    out.reserve(ZeKivService::ZE_MSG_HEAD_LEN + payload.size());
    PutLe(out, ZeKivService::ZE_MSG_MAGIC, 4);
    PutLe(out, msgId, 2);
    PutLe(out, 0, 2);
    // Counts the payload without the head: a 12-byte payload gives 12 here and a request of 24
    // bytes.
    PutLe(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> BuildVersionPayload(const KitFlag &kitFlag)
{
    std::vector<uint8_t> out(kitFlag.begin(), kitFlag.end());
    PutLe(out, 0, 4);
    return out;
}

std::vector<uint8_t> BuildFormatPayload(const KitFlag &kitFlag, uint32_t format)
{
    std::vector<uint8_t> out(kitFlag.begin(), kitFlag.end());
    PutLe(out, format, 4);
    return out;
}

// Two flags give 20 + 2 * 8 = 36 bytes; an empty list gives just the first 20.
std::vector<uint8_t> BuildQueryPayload(const KitFlag &kitFlag, const std::vector<ChrFlagArg> &flags)
{
    std::vector<uint8_t> out = KitAndUnread(kitFlag);
    for (const auto &flag : flags) {
        PutFlag(out, flag);
    }
    return out;
}

// Takes a single flag, so the parameters start at offset 28; they are copied unchanged.
std::vector<uint8_t> BuildQueryExPayload(const KitFlag &kitFlag, const ChrFlagArg &flag,
                                         const std::vector<uint8_t> &params)
{
    std::vector<uint8_t> out = KitAndUnread(kitFlag);
    PutFlag(out, flag);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

std::vector<uint8_t> BuildSettingPayload(const KitFlag &kitFlag, const std::vector<uint8_t> &setting)
{
    std::vector<uint8_t> out = KitAndUnread(kitFlag);
    out.insert(out.end(), setting.begin(), setting.end());
    return out;
}

} // namespace Kivctl
