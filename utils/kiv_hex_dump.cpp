/*
 * Renders a byte buffer as one line of spaced hex text for log entries.
 */
#include "utils/kiv_hex_dump.h"

#include "securec.h"
#include "utils/kiv_logger.h"

namespace KivLogUtil {

std::string Hex2Str(const uint8_t *data, uint32_t size)
{
    if (data == nullptr || size == 0 || size > HEX_STR_MAX_INPUT) {
        KIV_LOGE("Hex2Str, invalid hex data, size: %u", size);
        return std::string();
    }
    std::string out;
    // Two digits and a space per byte: 0x0A 0xFF becomes "0a ff ", six characters with the
    // trailing space.
    out.reserve(static_cast<size_t>(size) * 3);
    char piece[4] = {0};
    for (uint32_t i = 0; i < size; ++i) {
        int printLen = sprintf_s(piece, sizeof(piece), "%02x ", data[i]);
        if (printLen < 0) {
            KIV_LOGE("Hex2Str, sprintf_s failed, printLen: %d", printLen);
            // The caller gets the bytes converted so far.
            return out;
        }
        out.append(piece, static_cast<size_t>(printLen));
    }
    return out;
}

} // namespace KivLogUtil
