/*
 * Brings the service up and down in a fixed order. ConnectLayers gives the netlink reader and the
 * engine the same ring, and routes modem-log replies to the client registry. StartWork then
 * prepares the ring, starts the threads that consume before the reader that produces, opens the
 * service to clients, switches CHR on and loads the configuration. StopWork switches CHR off
 * first, because that needs the channel it closes later.
 */
#include "driver/kiv_manager.h"

#include <cstdlib>
#include <new>

#include "channels/kiv_netlink.h"
#include "channels/modemlog_api.h"
#include "clients/kiv_service_manager.h"
#include "engine/config_types.h"
#include "engine/kiv_server.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr int KIV_VERSION_MAJOR = 1;
constexpr int KIV_VERSION_MINOR = 65536;
constexpr int KIV_VERSION_PATCH = 0;
} // namespace

KivManager &KivManager::GetInstance()
{
    // Never destroyed: at process exit threads of the service may still be using it.
    alignas(KivManager) static unsigned char storage[sizeof(KivManager)];
    // The initialiser of a local static runs once, even when several threads make the first call
    // together; the others wait for it.
    static KivManager *instance = Create(storage);
    return *instance;
}

KivManager *KivManager::Create(unsigned char *storage)
{
    // Placement new builds the object in the static storage, so it must not be passed to delete.
    auto *manager = new (storage) KivManager();
    // The exit is still logged, though the ring outlives it for the threads that use it.
    if (atexit([] { KIV_LOGI("Kiv Service stop and exit"); }) != 0) {
        KIV_LOGE("atexit failed, exit not logged");
    }
    return manager;
}

KivManager::~KivManager()
{
    // Never runs for the instance (it is never destroyed); the ring goes with the member.
    KIV_LOGI("Kiv Service stop and exit");
}

// Only hands over pointers and a callback, so it can run before the ring has its buffer. It must
// precede the threads, which use these links.
void KivManager::ConnectLayers()
{
    KivServiceManager &clients = KivServiceManager::GetInstance();
    KivServer &server = KivServer::GetInstance();
    server.SetClientSink(&clients);
    server.SetRingBuffer(&m_ringBuffer);
    ZeNetlink::KivNetlink::GetInstance().SetRingBuffer(&m_ringBuffer);
    ModemlogApi::SetReplySink([](uint32_t clientId, const uint8_t *msg, uint32_t len) {
        KivServiceManager::GetInstance().PostProcCnfMsg(clientId, msg, len);
    });
}

// False leaves the earlier steps in effect: if the configuration fails to load, the threads run,
// the service is registered and the switch has been set on.
bool KivManager::StartWork()
{
    KIV_LOGI("kiv service start work, version: %d.%d.%d", KIV_VERSION_MAJOR, KIV_VERSION_MINOR, KIV_VERSION_PATCH);
    ConnectLayers();
    // The ring needs its buffer before the report thread reads from it or the netlink reader
    // writes to it.
    if (!m_ringBuffer.InitBuffer(KIV_RING_BUFFER_NAME, KIV_RING_BUFFER_SIZE)) {
        KIV_LOGE("InitBuffer failed");
        return false;
    }
    KIV_LOGI("InitBuffer success");
    KivServer &server = KivServer::GetInstance();
    server.SetClientSink(&KivServiceManager::GetInstance());
    ModemlogApi::SetReplySink([](uint32_t clientId, const uint8_t *msg, uint32_t len) {
        KivServiceManager::GetInstance().PostProcCnfMsg(clientId, msg, len);
    });
    if (!server.StartMsgRptProc()) {
        KIV_LOGE("StartMsgRptProc failed");
        return false;
    }
    KIV_LOGI("StartMsgRptProc success");
    if (!server.StartTimeoutProc()) {
        KIV_LOGE("StartTimeoutProc failed");
        return false;
    }
    KIV_LOGI("StartTimeoutProc success");
    // Started after the report thread, so what the reader puts in the ring already has a consumer.
    if (!ZeNetlink::KivNetlink::GetInstance().StartKivMsgProc()) {
        KIV_LOGE("StartKivMsgProc failed");
        return false;
    }
    KIV_LOGI("StartKivMsgProc success");
    // Clients are let in after the threads have started, so their first requests find the engine
    // running.
    if (!KivServiceManager::GetInstance().RegisterService()) {
        KIV_LOGE("Register Service failed");
        return false;
    }
    KIV_LOGI("Register Service success");
    // Needs the kernel channel opened by StartKivMsgProc.
    if (!server.SetChrSwitch(true)) {
        KIV_LOGE("SetChrSwitch failed");
        return false;
    }
    if (!server.LoadConfig(ChrConfigFilePath())) {
        KIV_LOGE("LoadConfig failed");
        return false;
    }
    KIV_LOGI("open chr success");
    return true;
}

// A failed switch-off is logged and the remaining steps still run, so the threads stop even when
// the modem cannot be reached.
void KivManager::StopWork()
{
    KivServer &server = KivServer::GetInstance();
    // Switched off while the kernel channel is still open.
    if (!server.SetChrSwitch(false)) {
        KIV_LOGE("SetChrSwitch failed");
    }
    KIV_LOGI("close chr success");
    server.StopMsgRptProc();
    server.StopAmcMsgRptProc();
    server.StopTimeoutProc();
    ZeNetlink::KivNetlink::GetInstance().StopKivMsgProc();
    KivServiceManager::GetInstance().StopService();
    KIV_LOGI("kiv service stop work");
}

} // namespace ZeKivService
