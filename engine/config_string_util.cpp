/*
 * Turns configuration text into numbers and trimmed parts. The number readers share StrToI64 and
 * differ only in the width they cut to, while ParseParamString sends each part through Trim.
 */
#include "engine/config_string_util.h"

#include <cstdlib>

namespace ZeKivService {
namespace {
constexpr int HEX_BASE = 16;
constexpr int DEC_BASE = 10;
int64_t StrToI64(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    // At least three characters starting "0x" or "0X"; the checks stop at the terminator.
    bool isHex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text[2] != '\0';
    // strtoll saturates out-of-range values and answers 0 for non-numbers.
    return strtoll(text, nullptr, isHex ? HEX_BASE : DEC_BASE);
}
} // namespace

uint8_t StrToU8(const char *text)
{
    // The cut keeps the low 8 bits: "300" gives 44 and "-1" gives 255.
    return static_cast<uint8_t>(StrToI64(text));
}

uint16_t StrToU16(const char *text)
{
    return static_cast<uint16_t>(StrToI64(text));
}

uint32_t StrToU32(const char *text)
{
    return static_cast<uint32_t>(StrToI64(text));
}

uint64_t StrToU64(const char *text)
{
    // A negative number becomes a huge one, which lets GetModemIdRange reject "-1" with a single
    // upper-bound test.
    return static_cast<uint64_t>(StrToI64(text));
}

std::string Ltrim(const std::string &text, char ch)
{
    size_t first = text.find_first_not_of(ch);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string Rtrim(const std::string &text, char ch)
{
    size_t last = text.find_last_not_of(ch);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string &text)
{
    return Ltrim(Rtrim(text));
}

std::vector<std::string> ParseParamString(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    size_t pos = text.find(separator, start);
    while (pos != std::string::npos) {
        parts.push_back(Trim(text.substr(start, pos - start)));
        start = pos + 1;
        pos = text.find(separator, start);
    }
    // After a trailing separator start equals the size, so "a:b:" gives two parts, while "a::b"
    // gives three with an empty one in the middle.
    if (start < text.size()) {
        parts.push_back(Trim(text.substr(start)));
    }
    return parts;
}

} // namespace ZeKivService
