/*
 * Lays a callback message out for a reader: a headline with id, name and length, then one body.
 * FormatPrettyMessage takes the kit flag and JSON from the line FormatCallbackLine builds, and the
 * rest from the raw bytes. The body is the decoded fixed layout if there is one, else the JSON,
 * else hex rows. The body helpers start their text with a line break, so it can be appended
 * straight to the headline.
 */
#include "kivctl_pretty.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kivctl_answers.h"
#include "kivctl_message.h"
#include "v1_0/kiv_client_msg.h"

namespace Kivctl {
namespace {
using namespace ZeKivService;
using Json = nlohmann::ordered_json;
constexpr size_t HEX_ROW_BYTES = 16;
// The 8-byte KitFlag and the 32-bit result behind it.
constexpr size_t RESULT_LEN = 12;
// The KitFlag and two 32-bit numbers, at offsets 8 and 12.
constexpr size_t VERSION_LEN = 16;

std::string IdText(uint16_t id)
{
    char text[16];
    (void)snprintf(text, sizeof(text), "0x%04x", id);
    return text;
}

std::string ResultText(uint32_t result)
{
    return ResultMeaning(result) + " (" + std::to_string(result) + ")";
}

// Hex in rows of 16 bytes, each row indented.
std::string HexRows(const uint8_t *data, size_t size)
{
    std::string out;
    // 40 bytes give rows of 16, 16 and 8.
    for (size_t i = 0; i < size; i += HEX_ROW_BYTES) {
        size_t n = std::min(HEX_ROW_BYTES, size - i);
        out += "\n    " + ToHex(data + i, n);
    }
    return out;
}

std::string IndentJson(const Json &json)
{
    // A string here is JSON text that FormatCallbackLine found too deeply nested to parse. It is
    // shown as it stands, since dump() would put it in quotes and escape it.
    std::string text = json.is_string() ? json.get<std::string>()
                                        : json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = "\n  ";
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += "  ";
        }
    }
    return out;
}

// The decoded body of the answers with a fixed layout; empty when the message has none.
std::string FixedBody(uint16_t id, const uint8_t *p, size_t len)
{
    // Each case checks the length before reading. A message too short for its layout falls out of
    // the switch and returns empty, so the caller shows it as JSON or hex instead.
    switch (id) {
        case MSG_ID_VERSION:
            if (len >= VERSION_LEN) {
                return "\n  service version " + std::to_string(ReadLe32(p + 8)) + "." + std::to_string(ReadLe32(p + 12));
            }
            break;
        case MSG_ID_RESULT:
        case MSG_ID_SETTING_CNF:
        case MSG_ID_SETTING_PRIORITY_CNF:
        case MSG_ID_SETTING_EX_CNF:
        case MSG_ID_SWITCH_CNF:
        case MSG_ID_UNKNOWN_CNF:
            if (len >= RESULT_LEN) {
                return "\n  result: " + ResultText(ReadLe32(p + 8));
            }
            break;
        case MSG_ID_NOTIFY:
            if (len >= RESULT_LEN) {
                return "\n  modem result: " + std::to_string(ReadLe32(p + 8));
            }
            break;
        case MSG_ID_GROUP_QUERY_CNF:
            if (len >= sizeof(GroupQueryCnf)) {
                // Scene at offset 8 (16 bits), modem at 10 (one byte), result at 12 (32 bits).
                return "\n  scene " + std::to_string(ReadLe16(p + 8)) + " on modem " + std::to_string(p[10]) +
                       ": " + ResultText(ReadLe32(p + 12));
            }
            break;
        case MSG_ID_GROUP_CONFIG_CNF:
            if (len >= sizeof(GroupConfigCnf)) {
                // 2 and 3 are the types the config command sends; any other is shown by number
                // alone.
                const char *type = p[8] == 2 ? " (priority)" : p[8] == 3 ? " (blacklist)" : "";
                return "\n  configuration type " + std::to_string(p[8]) + type + ": modem result " +
                       std::to_string(ReadLe32(p + 12));
            }
            break;
        default:
            break;
    }
    return std::string();
}

// Scene results name their scene.
std::string SceneHead(uint16_t id, const uint8_t *p, size_t len)
{
    // Adds only a heading: the caller still appends the JSON or the hex rows.
    if ((id == MSG_ID_GROUP_RES_CNF || id == MSG_ID_GROUP_RES_IND) && len >= ZE_GROUP_HEAD_LEN) {
        return "\n  scene " + std::to_string(ReadLe16(p + 8)) + " on modem " + std::to_string(p[10]) + ", " +
               std::to_string(ReadLe16(p + 12)) + " messages";
    }
    return std::string();
}
} // namespace

std::string FormatPrettyMessage(const std::string &callback, const std::vector<uint8_t> &data, uint32_t msgLen)
{
    // The JSON line is the one reading of the message; the human form only lays it out.
    Json line = Json::parse(FormatCallbackLine(callback, data, msgLen), nullptr, false);
    // The length test must pass before the id at offset 4 is read; data shorter than a head is
    // reported by its msgLen only.
    if (data.size() < ZE_MSG_HEAD_LEN || line.is_discarded()) {
        return "[" + callback + "] empty message, length " + std::to_string(msgLen);
    }
    uint16_t id = ReadLe16(data.data() + 4);
    const uint8_t *p = data.data() + ZE_MSG_HEAD_LEN;
    size_t len = data.size() - ZE_MSG_HEAD_LEN;
    std::string name = MessageName(id);
    std::string out = IdText(id) + (name.empty() ? "" : " " + name) + "  [" + callback + ", length " +
                      std::to_string(msgLen);
    // The JSON line labels the first eight payload bytes as kitFlag whatever the id is; for these
    // two ids the headline leaves them out.
    if (line["kitFlag"].is_string() && id != MSG_ID_NOTIFY && id != MSG_ID_AMC) {
        out += ", kit " + line["kitFlag"].get<std::string>();
    }
    out += "]";
    std::string fixed = FixedBody(id, p, len);
    // A decoded body ends the block, without JSON or hex after it.
    if (!fixed.empty()) {
        return out + fixed;
    }
    out += SceneHead(id, p, len);
    if (!line["json"].is_null()) {
        return out + IndentJson(line["json"]);
    }
    // A message that is only a head prints as its headline alone.
    if (len > 0) {
        out += "\n  bytes:" + HexRows(p, len);
    }
    return out;
}

} // namespace Kivctl
