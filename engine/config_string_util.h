#ifndef KIV_ENGINE_CONFIG_STRING_UTIL_H
#define KIV_ENGINE_CONFIG_STRING_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace ZeKivService {

// Numbers of the scene configuration: "0x"/"0X" followed by at least one character is
// hexadecimal, anything else decimal (a leading 0 is not octal); read as a signed 64-bit
// value, then cut to the width. Non-numbers and a null text give 0.
uint8_t StrToU8(const char *text);
uint16_t StrToU16(const char *text);
uint32_t StrToU32(const char *text);
uint64_t StrToU64(const char *text);

// Only the given character (a space by default) is removed, never tabs.
std::string Ltrim(const std::string &text, char ch = ' ');
std::string Rtrim(const std::string &text, char ch = ' ');
std::string Trim(const std::string &text);

// Splits at every separator, trimming each part; empty inner parts are kept, a trailing
// separator adds nothing.
std::vector<std::string> ParseParamString(const std::string &text, char separator);

} // namespace ZeKivService

#endif
