#include "kivctl_message.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/common/kiv_tool_text.h"

namespace Kivctl {
namespace {
constexpr size_t HEAD_LEN = 12;
constexpr size_t KIT_FLAG_LEN = 8;
constexpr size_t JSON_RECORD_HEAD_LEN = 44;
constexpr size_t JSON_LEN_OFFSET = 40;
constexpr size_t GROUP_HEAD_LEN = 20;
constexpr size_t GROUP_JSON_LEN_OFFSET = 16;
constexpr uint16_t MSG_ID_GROUP_CNF = 0x1025;
constexpr uint16_t MSG_ID_GROUP_IND = 0x1026;

uint16_t Le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

std::string ToHex(const uint8_t *data, size_t size)
{
    return KivToolText::ToHex(data, size);
}

bool ParseHex(const std::string &text, std::vector<uint8_t> &out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            if (high >= 0) {
                return false;
            }
            continue;
        }
        int d = KivToolText::HexDigit(c);
        if (d < 0) {
            return false;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | d));
            high = -1;
        }
    }
    return high < 0;
}

std::string SanitizeUtf8(const std::string &text)
{
    bool lossy = false;
    return KivToolText::RepairUtf8(text, lossy);
}

std::string ExtractJsonText(const std::vector<uint8_t> &data)
{
    if (data.size() < HEAD_LEN) {
        return std::string();
    }
    uint16_t msgId = Le16(data.data() + 4);
    uint32_t headLen = Le32(data.data() + 8);
    const uint8_t *payload = data.data() + HEAD_LEN;
    size_t avail = data.size() - HEAD_LEN;
    size_t offset = 0;
    size_t jsonLen = 0;
    if (msgId == MSG_ID_GROUP_CNF || msgId == MSG_ID_GROUP_IND) {
        if (avail < GROUP_HEAD_LEN) {
            return std::string();
        }
        offset = GROUP_HEAD_LEN;
        jsonLen = Le32(payload + GROUP_JSON_LEN_OFFSET);
    } else {
        // JSON form: 44 record bytes whose last word is the JSON length, then the text.
        if (avail < JSON_RECORD_HEAD_LEN) {
            return std::string();
        }
        offset = JSON_RECORD_HEAD_LEN;
        jsonLen = Le32(payload + JSON_LEN_OFFSET);
        if (jsonLen == 0 || headLen != JSON_RECORD_HEAD_LEN + jsonLen) {
            return std::string();
        }
    }
    if (jsonLen == 0 || jsonLen > avail - offset) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(payload + offset), jsonLen);
}

std::string FormatCallbackLine(const std::string &callback, const std::vector<uint8_t> &data, uint32_t msgLen)
{
    nlohmann::ordered_json line;
    line["callback"] = callback;
    line["msgLen"] = msgLen;
    if (data.size() >= HEAD_LEN) {
        char id[16];
        (void)snprintf(id, sizeof(id), "0x%04x", Le16(data.data() + 4));
        line["msgId"] = id;
        line["headLen"] = Le32(data.data() + 8);
    } else {
        line["msgId"] = nullptr;
        line["headLen"] = nullptr;
    }
    size_t payloadLen = data.size() > HEAD_LEN ? data.size() - HEAD_LEN : 0;
    const uint8_t *payload = data.data() + (data.size() > HEAD_LEN ? HEAD_LEN : data.size());
    if (payloadLen >= KIT_FLAG_LEN) {
        line["kitFlag"] = ToHex(payload, KIT_FLAG_LEN);
    } else {
        line["kitFlag"] = nullptr;
    }
    uint16_t msgId = data.size() >= HEAD_LEN ? Le16(data.data() + 4) : 0;
    if ((msgId == MSG_ID_GROUP_CNF || msgId == MSG_ID_GROUP_IND) && payloadLen >= GROUP_HEAD_LEN) {
        // GroupResHeader: sceneId at 8, modemId at 10, msgTotal at 12.
        line["scene"] = Le16(payload + 8);
        line["modem"] = payload[10];
        line["msgTotal"] = Le16(payload + 12);
    }
    line["payload"] = ToHex(payload, payloadLen);
    std::string text = ExtractJsonText(data);
    line["json"] = nullptr;
    if (!text.empty()) {
        // A raw message of one whole record has the same bytes as the JSON form (its dataLen sits
        // where the JSON length would): only an object is taken for the service's text.
        nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(SanitizeUtf8(text), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            line["json"] = std::move(parsed);
        }
    }
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Kivctl
