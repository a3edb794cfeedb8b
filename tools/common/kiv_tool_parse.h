#ifndef KIV_TOOLS_COMMON_KIV_TOOL_PARSE_H
#define KIV_TOOLS_COMMON_KIV_TOOL_PARSE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The one number grammar and the one hex grammar of the tools' options and control texts.
namespace KivToolParse {

// Shown in the tools' --help.
extern const char NUMBER_GRAMMAR[];
extern const char HEX_GRAMMAR[];

enum class NumberError { NONE, NOT_A_NUMBER, TOO_LARGE };

// NUMBER: decimal digits, or 0x / 0X and hex digits. No sign, no white space; a leading zero is
// still decimal (nothing is read as octal). Above max (or 64 bits) is TOO_LARGE.
NumberError ParseNumberText(const std::string &text, uint64_t max, uint64_t &value);
inline bool ParseNumber(const std::string &text, uint64_t max, uint64_t &value)
{
    return ParseNumberText(text, max, value) == NumberError::NONE;
}

// HEX: two hex digits a byte, either case, no 0x; bytes may be set apart by spaces, ':' or '-',
// never inside a byte. On failure error says what and where (0-based character position).
bool ParseHex(const std::string &text, std::vector<uint8_t> &out, std::string &error);
bool ParseHex(const std::string &text, std::vector<uint8_t> &out);

} // namespace KivToolParse

#endif
