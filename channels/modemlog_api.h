#ifndef KIV_CHANNELS_MODEMLOG_API_H
#define KIV_CHANNELS_MODEMLOG_API_H

#include <cstdint>

namespace ZeKivService {

// Bridge to the modem-log library (libmodemlog_shared.z.so).
class ModemlogApi {
public:
    // A modem-log sub-message: 8-byte head (magic, msgId, data length), then the data.
    static bool ProcModemlogReq(uint32_t clientId, const uint8_t *msg, uint32_t len);

    ModemlogApi() = delete;
};

} // namespace ZeKivService

#endif
