/*
 * Turns the bytes of a callback message into one line of JSON. FormatCallbackLine reads the head,
 * dumps the payload as hex and asks ExtractJsonText for any JSON inside it; that text is repaired
 * to valid UTF-8, measured for nesting and only then parsed. Nothing is kept between calls.
 * Messages that are too short or hold no usable JSON are not errors: the fields concerned become
 * null and the hex payload still shows what followed the head.
 */
#include "kivctl_message.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/common/kiv_tool_text.h"
#include "v1_0/kiv_client_msg.h"

namespace Kivctl {
namespace {
using namespace ZeKivService;
constexpr size_t HEAD_LEN = ZE_MSG_HEAD_LEN;
// The same layout BuildRequest writes: magic at 0, id at 4, a 16-bit zero at 6, payload length at
// 8.
constexpr size_t MSG_ID_OFFSET = 4;
constexpr size_t MSG_LEN_OFFSET = 8;

// True when no list or object of the text lies deeper than maxDepth (strings are skipped).
bool NestsAtMost(const std::string &text, size_t maxDepth)
{
    // A plain scan without recursion, so hostile depth costs no stack here. With maxDepth 1,
    // "[[1]]" fails at its second bracket.
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test above keeps a stray closing bracket from wrapping the unsigned
            // counter.
            --depth;
        }
    }
    return true;
}

} // namespace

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
    uint16_t msgId = ReadLe16(data.data() + MSG_ID_OFFSET);
    uint32_t headLen = ReadLe32(data.data() + MSG_LEN_OFFSET);
    const uint8_t *payload = data.data() + HEAD_LEN;
    size_t avail = data.size() - HEAD_LEN;
    size_t offset = 0;
    size_t jsonLen = 0;
    // Scene results carry their own header with a JSON length in it; other ids are tried as the
    // JSON record form.
    if (msgId == MSG_ID_GROUP_RES_CNF || msgId == MSG_ID_GROUP_RES_IND) {
        if (avail < ZE_GROUP_HEAD_LEN) {
            return std::string();
        }
        offset = ZE_GROUP_HEAD_LEN;
        jsonLen = ReadLe32(payload + ZE_GROUP_JSON_LEN_OFFSET);
    } else {
        // JSON form: 44 record bytes whose last word is the JSON length, then the text.
        if (avail < ZE_JSON_RECORD_HEAD_LEN) {
            return std::string();
        }
        offset = ZE_JSON_RECORD_HEAD_LEN;
        jsonLen = ReadLe32(payload + ZE_JSON_LEN_OFFSET);
        // The head's length must agree exactly: 20 bytes of JSON need a headLen of 44 + 20 = 64.
        // This is what turns away most raw messages.
        if (jsonLen == 0 || headLen != ZE_JSON_RECORD_HEAD_LEN + jsonLen) {
            return std::string();
        }
    }
    // Both branches made sure that avail is at least offset, so the subtraction cannot wrap,
    // whereas adding a huge jsonLen to offset could.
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
        (void)snprintf(id, sizeof(id), "0x%04x", ReadLe16(data.data() + MSG_ID_OFFSET));
        line["msgId"] = id;
        line["headLen"] = ReadLe32(data.data() + MSG_LEN_OFFSET);
    } else {
        // The keys stay present as null, so readers of the lines can rely on them.
        line["msgId"] = nullptr;
        line["headLen"] = nullptr;
    }
    size_t payloadLen = data.size() > HEAD_LEN ? data.size() - HEAD_LEN : 0;
    // For data shorter than a head this points at its end, with a length of 0, and nothing is read
    // past the buffer.
    const uint8_t *payload = data.data() + (data.size() > HEAD_LEN ? HEAD_LEN : data.size());
    if (payloadLen >= ZE_KIT_FLAG_LEN) {
        line["kitFlag"] = ToHex(payload, ZE_KIT_FLAG_LEN);
    } else {
        line["kitFlag"] = nullptr;
    }
    uint16_t msgId = data.size() >= HEAD_LEN ? ReadLe16(data.data() + MSG_ID_OFFSET) : 0;
    if ((msgId == MSG_ID_GROUP_RES_CNF || msgId == MSG_ID_GROUP_RES_IND) && payloadLen >= ZE_GROUP_HEAD_LEN) {
        const auto *head = reinterpret_cast<const GroupResHeader *>(payload);
        line["scene"] = ReadLe16(reinterpret_cast<const uint8_t *>(&head->sceneId));
        line["modem"] = head->modemId;
        line["msgTotal"] = ReadLe16(reinterpret_cast<const uint8_t *>(&head->msgTotal));
    }
    line["payload"] = ToHex(payload, payloadLen);
    std::string text = ExtractJsonText(data);
    line["json"] = nullptr;
    if (!text.empty()) {
        std::string repaired = SanitizeUtf8(text);
        // Printing a tree is recursive: a deeper one is shown as its text rather than overflow the stack.
        if (!NestsAtMost(repaired, MAX_JSON_DEPTH)) {
            line["json"] = repaired;
            line["note"] = "json nested more than " + std::to_string(MAX_JSON_DEPTH) + " deep, shown as text";
            return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // A raw message of one whole record has the same bytes as the JSON form (its dataLen sits
        // where the JSON length would): only an object is taken for the service's text.
        nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(repaired, nullptr, false);
        // Parsing ran with exceptions off, so malformed text yields a discarded value and "json"
        // stays null.
        if (!parsed.is_discarded() && parsed.is_object()) {
            line["json"] = std::move(parsed);
        }
    }
    // An indent of -1 keeps everything on one line, with line breaks inside strings escaped; the
    // replace handler stops dump() from throwing on invalid UTF-8.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Kivctl
