#ifndef KIV_CHANNELS_MODEMLOG_API_H
#define KIV_CHANNELS_MODEMLOG_API_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

namespace ZeKivService {

constexpr const char *MODEMLOG_LIB_NAME = "libmodemlog_shared.z.so";
// Sub-message ids the bridge reads itself.
constexpr uint16_t MODEMLOG_MSG_SWITCH = 60;
constexpr uint16_t MODEMLOG_MSG_STATUS = 106;
constexpr uint32_t MODEMLOG_SUB_HEAD_LEN = 8;

// Bridge to the modem-log library (libmodemlog_shared.z.so), loaded on first need.
class ModemlogApi {
public:
    using CtrlMsgCallback = void (*)(const uint8_t *msg, uint32_t len);
    using DataMsgCallback = void (*)(const uint8_t *msg, uint32_t len);
    using DiedCallback = void (*)();
    using InitFunc = bool (*)(uint32_t, CtrlMsgCallback, DataMsgCallback, DiedCallback);
    using UninitFunc = void (*)();
    using StartFunc = bool (*)();
    using StopFunc = void (*)();
    using SendMsgFunc = int32_t (*)(const uint8_t *msg, uint32_t len);
    // Where the library's control messages go: the client registry, wired by the driver.
    using ReplySink = std::function<void(uint32_t clientId, const uint8_t *msg, uint32_t len)>;

    // A sub-message: 8-byte head (magic, msgId, data length), then the data.
    static int32_t ProcModemlogReq(uint32_t clientId, const uint8_t *msg, uint32_t len);
    static bool LoadModemlogLib();
    static void UnloadModemlogLib();
    static void RecvCtrlMsg(const uint8_t *msg, uint32_t len);
    static void RecvDataMsg(const uint8_t *msg, uint32_t len);
    static void SeviceDied();
    static bool InitService(uint32_t value);
    static bool StartModemlog();
    static void StopModemlog();
    static void UninitService();
    static int32_t SendCmdMsg(const uint8_t *msg, uint32_t len);

    static void SetReplySink(ReplySink sink);
    // Tests load a library of their own; empty restores the default name.
    static void SetLibraryName(const std::string &name);
    static bool IsReady() { return modemlogIsReady.load(); }
    static bool IsLoaded();
    static uint32_t GetClientId() { return m_clientId.load(); }

    ModemlogApi() = delete;

private:
    // Each expects the library lock held exclusively.
    static bool LoadLocked();
    static void UnloadLocked();
    static bool InitLocked();
    static void TeardownLocked();
    static void StartCmd();
    static void StopCmd();
    static int32_t SendCmd(const uint8_t *msg, uint32_t len);
    static void RunPendingStop();
    static void *DeferredStopThread(void *arg);

    static void *handle;
    static InitFunc modemlogInitInterface;
    static UninitFunc modemlogUinitInterface;
    static StartFunc modemlogStartInterface;
    static StopFunc modemlogStopInterface;
    static SendMsgFunc modemlogSendMsgInterface;
    static std::atomic<bool> modemlogIsReady;
    static std::atomic<uint32_t> m_clientId;
    // Sends hold it shared, loading, initialising, starting, stopping and unloading exclusively,
    // so no entry point is called after its library was closed.
    static std::shared_mutex m_libMutex;
    // A stop that could not wait for the lock (asked from inside a send or a library callback).
    static std::atomic<bool> m_stopPending;
};

} // namespace ZeKivService

#endif
