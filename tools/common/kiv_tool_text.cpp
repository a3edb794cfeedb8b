/*
 * Turns bytes into lower-case hex, reads hex digits back one at a time, and makes arbitrary text
 * well-formed UTF-8. The repair loop asks for the sequence length at each position, then either
 * copies that many bytes or puts in U+FFFD. No state is kept between calls.
 */
#include "tools/common/kiv_tool_text.h"

namespace KivToolText {
namespace {
// Length of the well-formed UTF-8 sequence at text[pos], or 0.
size_t SequenceLength(const std::string &text, size_t pos)
{
    // Plain char may be signed, and then a byte such as 0xE2 would compare as below 0x80 and pass
    // for ASCII.
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // This must come before the continuation bytes are read.
    if (pos + length > text.size()) {
        return 0;
    }
    if (byte(pos + 1) < low || byte(pos + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) {
            return 0;
        }
    }
    return length;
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

std::string RepairUtf8(const std::string &text, bool &lossy)
{
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    lossy = false;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = SequenceLength(text, pos);
        if (length == 0) {
            out += REPLACEMENT;
            lossy = true;
            // Skips one byte only, so a good character right after is kept: E2 82 41 gives two
            // replacements and then "A".
            ++pos;
            continue;
        }
        out.append(text, pos, length);
        pos += length;
    }
    return out;
}

} // namespace KivToolText
