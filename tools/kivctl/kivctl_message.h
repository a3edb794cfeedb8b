#ifndef KIV_TOOLS_KIVCTL_MESSAGE_H
#define KIV_TOOLS_KIVCTL_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/kiv_tool_parse.h"
#include "tools/common/kiv_tool_text.h"

namespace Kivctl {

using KivToolText::ToHex;
// Every hex option follows the tools' one hex grammar.
using KivToolParse::ParseHex;
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string SanitizeUtf8(const std::string &text);
// JSON text carried by a callback message (JSON or group pack form), empty when raw.
std::string ExtractJsonText(const std::vector<uint8_t> &data);
// JSON texts nested deeper than this are printed as a string with a "note".
constexpr size_t MAX_JSON_DEPTH = 256;
// One output line for a callback message: callback is "ctrl" or "data".
std::string FormatCallbackLine(const std::string &callback, const std::vector<uint8_t> &data, uint32_t msgLen);

} // namespace Kivctl

#endif
