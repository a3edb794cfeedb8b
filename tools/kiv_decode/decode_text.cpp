/* Hex input and UTF-8 repair. */
#include "tools/kiv_decode/decode_text.h"

#include "tools/common/kiv_tool_parse.h"
#include "tools/common/kiv_tool_text.h"

namespace KivDecode {

// Forwards hex parsing and UTF-8 repair unchanged to the shared tool helpers, so results, error
// text and the lossy flag are theirs.
bool ParseHex(const std::string &hex, std::vector<uint8_t> &bytes, std::string &error)
{
    return KivToolParse::ParseHex(hex, bytes, error);
}

std::string RepairUtf8(const std::string &text, bool &lossy)
{
    return KivToolText::RepairUtf8(text, lossy);
}

} // namespace KivDecode
