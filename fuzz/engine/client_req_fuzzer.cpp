// Client requests into the engine's dispatch, as the client layer hands them over.
#include <cstddef>
#include <cstdint>

#include "engine_fuzz_env.h"

using ZeKivService::KivServer;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivEngineFuzz::SetUpEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KivServer &server = KivServer::GetInstance();
    server.ResetState();
    if (size > 65536) {
        return 0; // the HDI boundary refuses longer requests
    }
    server.ProcReqMsg(1, size == 0 ? nullptr : data, static_cast<uint32_t>(size));
    return 0;
}
