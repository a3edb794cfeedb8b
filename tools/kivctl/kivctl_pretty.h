// The human form of kivctl's output: one block of lines per message, ids by name, results by
// meaning, the version decoded, JSON text indented.
#ifndef KIV_TOOLS_KIVCTL_PRETTY_H
#define KIV_TOOLS_KIVCTL_PRETTY_H

#include <cstdint>
#include <string>
#include <vector>

namespace Kivctl {

// The block for one callback message (callback "ctrl" or "data"), without a final newline.
std::string FormatPrettyMessage(const std::string &callback, const std::vector<uint8_t> &data, uint32_t msgLen);

} // namespace Kivctl

#endif
