// Client requests into the HDI SendKivMsg path and the client layer, with the engine behind them.
// Oracle: every pack a client gets matches its form: the 12-byte head with the magic, its msgLen
// the length after the head (a group answer keeps 20 there), the length handed with it the
// pack's (group answers and AMC reports: the length after the head), the JSON length field
// agreeing with the text, and the text what kivctl's extractor recovers. The documented
// exceptions: modem-log answers (ids below 0x1000) pass through as the library made them, and a
// group record of another length than 20 goes out as an empty pack.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "channels/modemlog_api.h"
#include "clients/kiv_service_manager.h"
#include "driver/kiv_hdi_service.h"
#include "engine/kiv_server.h"
#include "kivctl_message.h"
#include "log_capture.h"
#include "v1_0/kiv_byte_order.h"
#include "v1_0/kiv_client_msg.h"

using OHOS::HDI::Kiv::V1_0::IKivCallback;
using ZeKivService::KivHdiService;
using ZeKivService::KivServer;
using ZeKivService::KivServiceManager;

namespace {
using namespace ZeKivService;

// What the input handed to SendCnfMsg / SendIndMsg, for the packs of that id.
uint32_t g_expectId = 0;
std::string g_expectJson;
// Inside SendAmcMsg: an AMC report, whatever id its bytes carry.
bool g_amcRoute = false;
size_t g_expectRecordLen = 0;

[[noreturn]] void Fail(const char *what, uint32_t msgId)
{
    fprintf(stderr, "client delivery oracle: %s (msgId 0x%x)\n", what, msgId);
    abort();
}

bool IsGroup(uint32_t msgId)
{
    return msgId == MSG_ID_GROUP_RES_CNF || msgId == MSG_ID_GROUP_RES_IND;
}

void CheckPack(const std::vector<uint8_t> &pack, uint32_t msgLen)
{
    if (pack.empty() && IsGroup(g_expectId)) {
        return; // a group record that is not 20 bytes long goes out empty
    }
    if (pack.size() < ZE_MSG_HEAD_LEN) {
        Fail("pack shorter than a head", 0);
    }
    uint32_t msgId = ReadLe16(pack.data() + 4);
    // Group answers and AMC reports give the length after the head, the others the pack's.
    size_t expectLen = IsGroup(msgId) || g_amcRoute ? pack.size() - ZE_MSG_HEAD_LEN : pack.size();
    if (msgLen != expectLen) {
        Fail("msgLen disagrees with the pack", msgId);
    }
    uint32_t headLen = ReadLe32(pack.data() + 8);
    if (ReadLe32(pack.data()) != ZE_MSG_MAGIC) {
        Fail("pack without the magic", msgId);
    }
    if (msgId < ZE_MSG_ID_ENGINE_FIRST) {
        return;
    }
    size_t body = pack.size() - ZE_MSG_HEAD_LEN;
    std::string text = Kivctl::ExtractJsonText(pack);
    if (IsGroup(msgId)) {
        if (headLen != ZE_GROUP_HEAD_LEN || body <= ZE_GROUP_HEAD_LEN ||
            ReadLe32(pack.data() + ZE_MSG_HEAD_LEN + ZE_GROUP_JSON_LEN_OFFSET) != body - ZE_GROUP_HEAD_LEN ||
            text.size() != body - ZE_GROUP_HEAD_LEN) {
            Fail("group pack out of form", msgId);
        }
    } else if (headLen != body) {
        Fail("msgLen is not the length after the head", msgId);
    }
    if (msgId != g_expectId || g_expectJson.empty()) {
        return;
    }
    // A record of at least 45 bytes travels in JSON form: its first 44 bytes, then the text.
    bool jsonForm = IsGroup(msgId) || g_expectRecordLen > ZE_JSON_RECORD_HEAD_LEN;
    if (!jsonForm) {
        return;
    }
    if (!IsGroup(msgId) && (body != ZE_JSON_RECORD_HEAD_LEN + g_expectJson.size() ||
                            ReadLe32(pack.data() + ZE_MSG_HEAD_LEN + ZE_JSON_LEN_OFFSET) != g_expectJson.size())) {
        Fail("JSON form pack whose length or J field disagrees with the text", msgId);
    }
    if (text != g_expectJson) {
        Fail("the JSON text is not what kivctl recovers", msgId);
    }
}

// Answers every delivery after checking its form.
class SinkCallback : public IKivCallback {
public:
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        CheckPack(msgData, msgLen);
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        CheckPack(msgData, msgLen);
        return 0;
    }
};

struct FuzzState {
    FuzzState()
    {
        KivPlatform::MuteLog();
        // Kept mapped: libFuzzer reads the library's counters after a stop has unloaded it.
        (void)dlopen(MODEMLOG_LIB_NAME, RTLD_NOW | RTLD_NODELETE);
        atexit([] {
            // A modem-log service still running would end the process in its worker's destructor.
            ModemlogApi::StopModemlog();
            ModemlogApi::UninitService();
        });
        // Kernel messages go nowhere; the engine still builds and caches every request.
        KivServer::GetInstance().SetKernelSender([](const uint8_t *, uint32_t) { return true; });
        service = new KivHdiService();
        callback = new SinkCallback();
    }
    OHOS::sptr<KivHdiService> service;
    OHOS::sptr<IKivCallback> callback;
};

constexpr uint32_t CLIENT_IDS = 3;
constexpr int DELIVERY_WAIT_MS = 5000;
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
            g_expectId = msg.size() >= 6 ? ReadLe16(msg.data() + 4) : 0;
            mgr.PostProcCnfMsg(clientId, msg.data(), static_cast<uint32_t>(msg.size()));
            break;
        case 4: {
            // The record's first half, the JSON text the rest.
            size_t half = msg.size() / 2;
            std::string json(msg.begin() + static_cast<long>(half), msg.end());
            uint32_t msgId = OUT_IDS[(mode >> 3) % (sizeof(OUT_IDS) / sizeof(OUT_IDS[0]))];
            g_expectId = msgId;
            g_expectJson = json;
            g_expectRecordLen = half;
            (void)mgr.SendCnfMsg(clientId, msgId, msg.data(), static_cast<uint32_t>(half), json);
            (void)mgr.SendIndMsg(msgId, mode, msg.data(), static_cast<uint32_t>(half), json);
            break;
        }
        default:
            (void)mgr.SendNotifyMsg(0x1016, msg.data(), static_cast<uint32_t>(msg.size()));
            (void)mgr.WaitDeliveriesDone(DELIVERY_WAIT_MS);
            g_amcRoute = true;
            (void)mgr.SendAmcMsg(msg.data(), static_cast<uint32_t>(msg.size()));
            (void)mgr.WaitDeliveriesDone(DELIVERY_WAIT_MS);
            g_amcRoute = false;
            break;
    }
    // Deliveries run on each client's own thread: the expectations hold until they are done.
    (void)mgr.WaitDeliveriesDone(DELIVERY_WAIT_MS);
    g_expectId = 0;
    g_expectJson.clear();
    g_expectRecordLen = 0;
    for (uint32_t id = 0; id < CLIENT_IDS; ++id) {
        (void)mgr.DeleteClient(id, true);
    }
    KivServer::GetInstance().ResetState();
    return 0;
}
