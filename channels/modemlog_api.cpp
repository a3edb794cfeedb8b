#include "channels/modemlog_api.h"

#include <mutex>
#include <utility>

#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
std::mutex g_replySinkMutex;
ModemlogApi::ReplySink g_replySink;
} // namespace

// The library bridge itself comes later; until then modem-log commands are dropped.
bool ModemlogApi::ProcModemlogReq(uint32_t clientId, const uint8_t *msg, uint32_t len)
{
    (void)msg;
    KIV_LOGE("modemlog bridge not available, clientId: %u, msgLen: %u", clientId, len);
    return false;
}

void ModemlogApi::SetReplySink(ReplySink sink)
{
    std::lock_guard<std::mutex> lock(g_replySinkMutex);
    g_replySink = std::move(sink);
}

bool ModemlogApi::Reply(uint32_t clientId, const uint8_t *msg, uint32_t len)
{
    ReplySink sink;
    {
        // Copied out, so that the client's callback runs without the lock.
        std::lock_guard<std::mutex> lock(g_replySinkMutex);
        sink = g_replySink;
    }
    if (!sink) {
        KIV_LOGE("modemlog reply sink not set, clientId: %u, msgLen: %u", clientId, len);
        return false;
    }
    sink(clientId, msg, len);
    return true;
}

} // namespace ZeKivService
