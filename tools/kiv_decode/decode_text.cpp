/* Hex input and UTF-8 repair. */
#include "tools/kiv_decode/decode_text.h"

#include "tools/common/kiv_tool_text.h"

namespace KivDecode {
using KivToolText::HexDigit;

bool ParseHex(const std::string &hex, std::vector<uint8_t> &bytes, std::string &error)
{
    bytes.clear();
    if (hex.size() % 2 != 0) {
        error = "hex text has an odd number of digits";
        return false;
    }
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]);
        int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            error = "hex text holds a character that is not a hex digit at position " + std::to_string(hi < 0 ? i : i + 1);
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string RepairUtf8(const std::string &text, bool &lossy)
{
    return KivToolText::RepairUtf8(text, lossy);
}

} // namespace KivDecode
