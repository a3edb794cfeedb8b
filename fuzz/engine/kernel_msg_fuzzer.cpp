// Raw kernel messages through reassembly and dispatch. The input is a series of ring packets,
// each a 16-bit length and that many bytes; the first byte picks the data filter override and
// the client's data format. Requests with serial numbers 1 to 4 are cached before each input.
#include <cstddef>
#include <cstdint>

#include "engine_fuzz_env.h"

using ZeKivService::KivServer;

namespace {
void CacheRequests(KivServer &server)
{
    ZeKivService::KitFlag kit {};
    server.Requests().CacheReqInfo(1, 1, 1, kit, {{0x101, 0, 1}, {0x101, 0, 2}});
    server.Requests().CacheReqInfo(2, 1, 1, kit, {{0x101, 0, 3}});
    server.Requests().CacheReqInfo(3, 20, 1, kit, {});
    server.Requests().CacheReqInfo(4, 1, 2, kit, {{0x102, 0, 0x20}});
    ZeKivService::ChrGroupHead head;
    head.msgInfo = {0xFFFF, 0, 0};
    head.SetConfigTypeWord(3);
    server.Requests().CacheGroupReqInfo(5, 1, kit, head);
}

void SetFormat(uint8_t selector)
{
    uint8_t payload[12] = {0};
    payload[8] = (selector & 2) ? 2 : 0;
    ZeKivService::KivServiceManager::GetInstance().ProcDataFormatReq(1, payload, sizeof(payload));
    KivServer::GetInstance().SetDataFilter(selector & 1);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivEngineFuzz::SetUpEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KivServer &server = KivServer::GetInstance();
    auto &ring = KivEngineFuzz::Ring();
    server.ResetState();
    ring.ClearData();
    if (size == 0) {
        return 0;
    }
    SetFormat(data[0]);
    CacheRequests(server);
    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        if (len > size - at) {
            len = size - at;
        }
        // Only packets the ring accepts reach the engine, which would otherwise wait for one.
        if (ring.WriteDataPacket(data + at, static_cast<int>(len)) == static_cast<int>(len)) {
            server.ProcMsgFromKernel();
        }
        at += len;
    }
    return 0;
}
