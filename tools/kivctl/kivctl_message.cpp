#include "kivctl_message.h"

#include <cstdio>

#include <nlohmann/json.hpp>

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

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one.
size_t Utf8SeqLen(const std::string &text, size_t i)
{
    auto at = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    if (c < 0x80) {
        return 1;
    }
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = (c == 0xE0) ? 0xA0 : 0x80;
        hi = (c == 0xED) ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = (c == 0xF0) ? 0x90 : 0x80;
        hi = (c == 0xF4) ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + len > text.size()) {
        return 0;
    }
    if (at(i + 1) < lo || at(i + 1) > hi) {
        return 0;
    }
    for (size_t k = 2; k < len; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
            return 0;
        }
    }
    return len;
}
} // namespace

std::string ToHex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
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
        int d = HexDigit(c);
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
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = Utf8SeqLen(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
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
    line["payload"] = ToHex(payload, payloadLen);
    std::string text = ExtractJsonText(data);
    line["json"] = nullptr;
    if (!text.empty()) {
        nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(SanitizeUtf8(text), nullptr, false);
        if (!parsed.is_discarded()) {
            line["json"] = std::move(parsed);
        }
    }
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Kivctl
