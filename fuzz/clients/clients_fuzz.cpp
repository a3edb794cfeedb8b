// Client requests into the HDI SendKivMsg path and the client layer, with the engine behind them.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "channels/modemlog_api.h"
#include "clients/kiv_service_manager.h"
#include "driver/kiv_hdi_service.h"
#include "engine/kiv_server.h"
#include "log_capture.h"

using OHOS::HDI::Kiv::V1_0::IKivCallback;
using ZeKivService::KivHdiService;
using ZeKivService::KivServer;
using ZeKivService::KivServiceManager;

namespace {
// Answers every delivery; reading the pack checks its bytes are all there.
class SinkCallback : public IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override { return Read(msgData, msgLen); }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override { return Read(msgData, msgLen); }

private:
    int32_t Read(const std::vector<uint8_t> &msgData, uint32_t msgLen)
    {
        uint32_t sum = msgLen;
        for (uint8_t b : msgData) {
            sum += b;
        }
        return sum == 0xFFFFFFFFu ? 1 : 0;
    }
};

struct FuzzState {
    FuzzState()
    {
        KivPlatform::MuteLog();
        // Kept mapped: modem-log requests load and unload the library, and the fuzzer reads its
        // coverage counters after each run.
        (void)dlopen(ZeKivService::MODEMLOG_LIB_NAME, RTLD_NOW | RTLD_NODELETE);
        // Kernel messages go nowhere; the engine still builds and caches every request.
        KivServer::GetInstance().SetKernelSender([](const uint8_t *, uint32_t) { return true; });
        service = new KivHdiService();
        callback = new SinkCallback();
    }
    OHOS::sptr<KivHdiService> service;
    OHOS::sptr<IKivCallback> callback;
};

constexpr uint32_t CLIENT_IDS = 3;
// Outbound ids with a pack form of their own.
constexpr uint32_t OUT_IDS[] = {0x1000, 0x1004, 0x1005, 0x1006, 0x1016, 0x1024, 0x1025, 0x1026, 0x1028};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzState state;
    if (size < 2) {
        return 0;
    }
    KivServiceManager &mgr = KivServiceManager::GetInstance();
    uint8_t mode = data[0];
    uint32_t clientId = data[1] % (CLIENT_IDS + 1); // the last id is never registered
    for (uint32_t id = 0; id < CLIENT_IDS; ++id) {
        (void)mgr.AddClient(id, (mode >> 4) | 1, state.callback, nullptr);
    }
    std::vector<uint8_t> msg(data + 2, data + size);
    switch (mode & 0x7) {
        case 0:
            (void)state.service->SendKivMsg(clientId, msg, static_cast<uint32_t>(msg.size()));
            break;
        case 1:
            mgr.PreProcReqMsg(clientId, msg.data(), static_cast<uint32_t>(msg.size()));
            break;
        case 2:
            mgr.ProcDataFormatReq(clientId, msg.data(), static_cast<uint32_t>(msg.size()));
            break;
        case 3:
            mgr.PostProcCnfMsg(clientId, msg.data(), static_cast<uint32_t>(msg.size()));
            break;
        case 4: {
            // The record's first half, the JSON text the rest.
            size_t half = msg.size() / 2;
            std::string json(msg.begin() + static_cast<long>(half), msg.end());
            uint32_t msgId = OUT_IDS[(mode >> 3) % (sizeof(OUT_IDS) / sizeof(OUT_IDS[0]))];
            (void)mgr.SendCnfMsg(clientId, msgId, msg.data(), static_cast<uint32_t>(half), json);
            (void)mgr.SendIndMsg(msgId, mode, msg.data(), static_cast<uint32_t>(half), json);
            break;
        }
        default:
            (void)mgr.SendNotifyMsg(0x1016, msg.data(), static_cast<uint32_t>(msg.size()));
            (void)mgr.SendAmcMsg(msg.data(), static_cast<uint32_t>(msg.size()));
            break;
    }
    for (uint32_t id = 0; id < CLIENT_IDS; ++id) {
        (void)mgr.DeleteClient(id, true);
    }
    KivServer::GetInstance().ResetState();
    return 0;
}
