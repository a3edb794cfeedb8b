/* Small text helpers of kiv_decode: hex input and UTF-8 repair of rendered text. */
#ifndef KIV_DECODE_DECODE_TEXT_H
#define KIV_DECODE_DECODE_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace KivDecode {

// Pairs of hex digits, nothing else (an empty text is an empty record).
bool ParseHex(const std::string &hex, std::vector<uint8_t> &bytes, std::string &error);

// Replaces every byte sequence that is not well-formed UTF-8 with U+FFFD; lossy tells whether any was.
std::string RepairUtf8(const std::string &text, bool &lossy);

} // namespace KivDecode

#endif
