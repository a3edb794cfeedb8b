#include "channels/modemlog_api.h"

#include "utils/kiv_logger.h"

namespace ZeKivService {

// The library bridge itself comes later; until then modem-log commands are dropped.
bool ModemlogApi::ProcModemlogReq(uint32_t clientId, const uint8_t *msg, uint32_t len)
{
    (void)msg;
    KIV_LOGE("modemlog bridge not available, clientId: %u, msgLen: %u", clientId, len);
    return false;
}

} // namespace ZeKivService
