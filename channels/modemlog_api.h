#ifndef KIV_CHANNELS_MODEMLOG_API_H
#define KIV_CHANNELS_MODEMLOG_API_H

#include <cstdint>
#include <functional>

namespace ZeKivService {

// Bridge to the modem-log library (libmodemlog_shared.z.so).
class ModemlogApi {
public:
    // Where the library's control messages for a client go; the driver wires the client layer in.
    using ReplySink = std::function<void(uint32_t clientId, const uint8_t *msg, uint32_t len)>;

    // A modem-log sub-message: 8-byte head (magic, msgId, data length), then the data.
    static bool ProcModemlogReq(uint32_t clientId, const uint8_t *msg, uint32_t len);
    static void SetReplySink(ReplySink sink);
    // Hands a control message of the library to the reply sink; false when none is set.
    static bool Reply(uint32_t clientId, const uint8_t *msg, uint32_t len);

    ModemlogApi() = delete;
};

} // namespace ZeKivService

#endif
