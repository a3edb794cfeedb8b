// Modem-log requests (ids below 0x1000, heads with lying lengths among them) through the client
// layer into the bridge with the Linux library loaded; starts and stops among them.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "channels/modemlog_api.h"
#include "clients/kiv_service_manager.h"
#include "hilog/log.h"

namespace {
void Mute(const HiLogEntry *, void *) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HiLogSetHook(&Mute, nullptr);
    // Kept mapped: the fuzzer reads the library's coverage counters after each stop unloads it.
    (void)dlopen(ZeKivService::MODEMLOG_LIB_NAME, RTLD_NOW | RTLD_NODELETE);
    atexit([] {
        // A modem-log service still running would end the process in its worker's destructor.
        ZeKivService::ModemlogApi::StopModemlog();
        ZeKivService::ModemlogApi::UninitService();
    });
    ZeKivService::ModemlogApi::SetReplySink([](uint32_t clientId, const uint8_t *msg, uint32_t len) {
        ZeKivService::KivServiceManager::GetInstance().PostProcCnfMsg(clientId, msg, len);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    // A copy of exactly the input, so any read beyond it is caught.
    std::vector<uint8_t> msg(data, data + size);
    ZeKivService::KivServiceManager::GetInstance().PreProcReqMsg(1, msg.empty() ? nullptr : msg.data(),
                                                                 static_cast<uint32_t>(msg.size()));
    return 0;
}
