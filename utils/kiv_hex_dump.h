#ifndef KIV_UTILS_KIV_HEX_DUMP_H
#define KIV_UTILS_KIV_HEX_DUMP_H

#include <cstdint>
#include <string>

namespace KivLogUtil {

constexpr uint32_t HEX_STR_MAX_INPUT = 4096;

// The driver's one hex dump for log lines: "%02x " per byte. Empty, with an error logged, for
// no data or more than HEX_STR_MAX_INPUT bytes.
std::string Hex2Str(const uint8_t *data, uint32_t size);

} // namespace KivLogUtil

#endif
