// Loads the modem-log library, starts its service and exits without a stop: a library whose
// worker outlives exit aborts the process here.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "channels/modemlog_api.h"

namespace {
void NoMsg(const uint8_t *, uint32_t) {}
void NoDeath() {}
} // namespace

int main()
{
    void *lib = dlopen(ZeKivService::MODEMLOG_LIB_NAME, RTLD_NOW);
    if (lib == nullptr) {
        return 3;
    }
    using Init = bool (*)(uint32_t, void (*)(const uint8_t *, uint32_t), void (*)(const uint8_t *, uint32_t),
                          void (*)());
    using Start = bool (*)();
    auto init = reinterpret_cast<Init>(dlsym(lib, "ModemlogInitService"));
    auto start = reinterpret_cast<Start>(dlsym(lib, "ModemlogStart"));
    if (init == nullptr || start == nullptr || !init(0, NoMsg, NoMsg, NoDeath) || !start()) {
        return 4;
    }
    exit(0);
}
