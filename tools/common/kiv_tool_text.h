#ifndef KIV_TOOLS_COMMON_KIV_TOOL_TEXT_H
#define KIV_TOOLS_COMMON_KIV_TOOL_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace KivToolText {

// Lower-case hex, two digits a byte.
std::string ToHex(const uint8_t *data, size_t size);
// Value of one hex digit, -1 for any other character.
int HexDigit(char c);
// Replaces every byte sequence that is not well-formed UTF-8 with U+FFFD; lossy tells whether any was.
std::string RepairUtf8(const std::string &text, bool &lossy);

} // namespace KivToolText

#endif
