// Raw kernel messages through reassembly and dispatch. The input is a series of ring packets,
// each a 16-bit length and that many bytes; the first byte picks the data filter override and
// the client's data format. Requests with serial numbers 1 to 4 are cached before each input, a
// configuration request as 5, a client scene query of sample scene 1 as 6 and a trigger query of
// scene 7 as 7, so confirmations, replies and indications reach the scene paths of the loaded
// sample configuration (key messages 0x102/0x30 and 0x101/0x10 start scenes 6 and 7). With bit 2
// of the first byte set, the group requests left are expired after the input.
#include <cstddef>
#include <cstdint>

#include "engine_fuzz_env.h"

using ZeKivService::KivServer;

namespace {
void CacheScene(KivServer &server, uint32_t sn, uint32_t clientId, ZeKivService::ChrMsgInfo msgInfo, uint16_t total,
                const std::vector<std::pair<uint32_t, uint16_t>> &cnfs)
{
    ZeKivService::ChrGroupHead head;
    head.msgInfo = msgInfo;
    head.msgTotal = total;
    head.isSceneQuery = 1;
    for (const auto &c : cnfs) {
        head.cnfDatas[(static_cast<uint64_t>(c.first) << 32) | c.second] = {};
    }
    server.Requests().CacheGroupReqInfo(sn, clientId, ZeKivService::KitFlag {}, head);
}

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
    CacheScene(server, 6, 1, {1, 0, 0}, 5, {{0x101, 1}, {0x101, 2}, {0x101, 3}});
    CacheScene(server, 7, 0, {7, 0, 2}, 4, {{0x101, 1}, {0x101, 2}});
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
    if ((data[0] & 4) != 0) {
        // Expiry of what is still cached, assembled from the records collected so far.
        (void)server.GroupReqInfoTimeout(KivServer::MonotonicSeconds() + 10);
    }
    return 0;
}
