// AP video-decode reports (the request payload after its KitFlag) into the filter; the clock
// steps with the input so the rate limits and the hour clean-up are reached.
#include <cstddef>
#include <cstdint>

#include "engine/ap_chr_manager.h"
#include "hilog/log.h"

namespace {
int64_t g_now = 1000;

void Mute(const HiLogEntry *, void *) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HiLogSetHook(&Mute, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZeKivService::ApChrManager manager([](const uint8_t *rec, uint32_t len) {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < len; ++i) {
            sink = sink ^ rec[i];
        }
        return true;
    });
    manager.SetWallClock([] { return g_now; });
    if (size > 65536) {
        return 0;
    }
    // The first byte moves the clock by up to 255 * 16 seconds.
    if (size > 0) {
        g_now += static_cast<int64_t>(data[0]) * 16;
        ++data;
        --size;
    }
    manager.ProcApChrMsg(size == 0 ? nullptr : data, static_cast<uint32_t>(size));
    return 0;
}
