// Bridge to the modem-log library: loading, its five entry points, and its control messages.
#include "channels/modemlog_api.h"

#include "channels/modemlog_reply_queue.h"

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>
#include <utility>

#include "utils/kiv_logger.h"
#include "v1_0/kiv_byte_order.h"

namespace ZeKivService {
namespace {
// A message needs 8 + 4 = 12 bytes to carry this word.
constexpr uint32_t MODEMLOG_WORD_OFFSET = 8;
constexpr uint32_t MODEMLOG_START_WORD = 1;

// Guards the sink and the library name. Where both mutexes are needed, g_deliveryMutex is taken
// first.
std::mutex g_configMutex;
ModemlogApi::ReplySink g_replySink;
// Held while a reply is handed to the sink, so a sink replaced is never called afterwards.
std::mutex g_deliveryMutex;
std::string g_libName = MODEMLOG_LIB_NAME;

// Set while this thread is inside a send to the library (a library may answer on the caller's
// thread): a stop asked then must not wait for the library lock.
thread_local int t_libDepth = 0;

// Counts calls rather than setting a flag, so a nested send does not clear the mark of the outer
// one.
struct LibDepth {
    LibDepth() { ++t_libDepth; }
    ~LibDepth() { --t_libDepth; }
    LibDepth(const LibDepth &) = delete;
    LibDepth &operator=(const LibDepth &) = delete;
};

// The sink is copied and then called without g_configMutex, so it may change the library name. It
// must not call SetReplySink, which would wait for the delivery lock this thread holds.
void DeliverReply(uint32_t clientId, const uint8_t *msg, uint32_t len)
{
    std::lock_guard<std::mutex> delivery(g_deliveryMutex);
    ModemlogApi::ReplySink sink;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        sink = g_replySink;
    }
    if (!sink) {
        KIV_LOGE("no reply sink, modemlog msg dropped, msgLen: %u", len);
        return;
    }
    sink(clientId, msg, len);
}

ModemlogReplyQueue &Replies()
{
    static ModemlogReplyQueue queue(&DeliverReply);
    return queue;
}

// The first data word, when the sub-message has one.
bool ReadWord(const uint8_t *msg, uint32_t len, uint32_t &word)
{
    if (len < MODEMLOG_WORD_OFFSET + sizeof(uint32_t)) {
        return false;
    }
    word = ReadLe32(msg + MODEMLOG_WORD_OFFSET);
    return true;
}

template <typename T>
bool Resolve(void *lib, const char *name, T &out)
{
    (void)dlerror();
    // A null symbol is refused even without an error text; out is written only on success.
    void *sym = dlsym(lib, name);
    const char *err = dlerror();
    if (sym == nullptr || err != nullptr) {
        KIV_LOGE("dlsym failed: %s", err != nullptr ? err : "");
        return false;
    }
    out = reinterpret_cast<T>(sym);
    return true;
}
} // namespace

// The handle and the five pointers change only under the exclusive m_libMutex, and sends read them
// under a shared one. The ready flag and the client id are atomic because RecvCtrlMsg uses them
// without that lock.
void *ModemlogApi::handle = nullptr;
ModemlogApi::InitFunc ModemlogApi::modemlogInitInterface = nullptr;
ModemlogApi::UninitFunc ModemlogApi::modemlogUinitInterface = nullptr;
ModemlogApi::StartFunc ModemlogApi::modemlogStartInterface = nullptr;
ModemlogApi::StopFunc ModemlogApi::modemlogStopInterface = nullptr;
ModemlogApi::SendMsgFunc ModemlogApi::modemlogSendMsgInterface = nullptr;
std::atomic<bool> ModemlogApi::modemlogIsReady {false};
std::atomic<uint32_t> ModemlogApi::m_clientId {0};
std::shared_mutex ModemlogApi::m_libMutex;
std::atomic<bool> ModemlogApi::m_stopPending {false};

// Waits for a delivery in progress, so the old sink's state may be freed once this returns.
void ModemlogApi::SetReplySink(ReplySink sink)
{
    std::lock_guard<std::mutex> delivery(g_deliveryMutex);
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_replySink = std::move(sink);
}

// Takes effect at the next load; a library already loaded stays. An empty name restores the
// default.
void ModemlogApi::SetLibraryName(const std::string &name)
{
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_libName = name.empty() ? std::string(MODEMLOG_LIB_NAME) : name;
}

bool ModemlogApi::IsLoaded()
{
    std::shared_lock<std::shared_mutex> lock(m_libMutex);
    return handle != nullptr;
}

// The caller holds m_libMutex exclusively. A library already loaded counts as success.
bool ModemlogApi::LoadLocked()
{
    if (handle != nullptr) {
        KIV_LOGI("libmodemlog already load");
        return true;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        name = g_libName;
    }
    void *lib = dlopen(name.c_str(), RTLD_LAZY);
    if (lib == nullptr) {
        const char *err = dlerror();
        KIV_LOGE("dlopen failed: %s", err != nullptr ? err : "");
        return false;
    }
    KIV_LOGI("dlopen success: %s", name.c_str());
    // Set before the symbols are resolved, so UnloadLocked can close the library when one is
    // missing.
    handle = lib;
    if (!Resolve(lib, "ModemlogInitService", modemlogInitInterface) ||
        !Resolve(lib, "ModemlogUninitService", modemlogUinitInterface) ||
        !Resolve(lib, "ModemlogStart", modemlogStartInterface) ||
        !Resolve(lib, "ModemlogStop", modemlogStopInterface) ||
        !Resolve(lib, "ModemlogSendMsg", modemlogSendMsgInterface)) {
        UnloadLocked();
        KIV_LOGE("LoadModemlogLib failed");
        return false;
    }
    KIV_LOGI("LoadModemlogLib succeed");
    return true;
}

// The pointers lead into the library's code and must not outlive it; their null value is what the
// other methods test.
void ModemlogApi::UnloadLocked()
{
    if (handle != nullptr) {
        (void)dlclose(handle);
    }
    handle = nullptr;
    modemlogInitInterface = nullptr;
    modemlogUinitInterface = nullptr;
    modemlogStartInterface = nullptr;
    modemlogStopInterface = nullptr;
    modemlogSendMsgInterface = nullptr;
    KIV_LOGI("UnloadModemlogLib finished");
}

bool ModemlogApi::InitLocked()
{
    if (modemlogInitInterface == nullptr) {
        return false;
    }
    return modemlogInitInterface(0, &ModemlogApi::RecvCtrlMsg, &ModemlogApi::RecvDataMsg, &ModemlogApi::SeviceDied);
}

// The library's stop and uninit join its threads, so nothing of it runs once it is closed.
void ModemlogApi::TeardownLocked()
{
    if (modemlogStopInterface != nullptr) {
        modemlogStopInterface();
    }
    if (modemlogUinitInterface != nullptr) {
        modemlogUinitInterface();
    }
    // Cleared after the stop and uninit, because a status message arriving during them could set
    // it again.
    modemlogIsReady.store(false);
    UnloadLocked();
}

bool ModemlogApi::LoadModemlogLib()
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    return LoadLocked();
}

// Only closes the library; its threads must have ended through StopModemlog and UninitService
// first.
void ModemlogApi::UnloadModemlogLib()
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    UnloadLocked();
}

// Hands value to the library, where InitLocked passes 0. Returns false when nothing is loaded.
bool ModemlogApi::InitService(uint32_t value)
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    if (modemlogInitInterface == nullptr) {
        return false;
    }
    return modemlogInitInterface(value, &ModemlogApi::RecvCtrlMsg, &ModemlogApi::RecvDataMsg, &ModemlogApi::SeviceDied);
}

bool ModemlogApi::StartModemlog()
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    return modemlogStartInterface != nullptr && modemlogStartInterface();
}

void ModemlogApi::StopModemlog()
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    if (modemlogStopInterface != nullptr) {
        modemlogStopInterface();
    }
}

void ModemlogApi::UninitService()
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    if (modemlogUinitInterface != nullptr) {
        modemlogUinitInterface();
    }
}

// The shared lock lets several sends run at once while keeping the library from being closed under
// them.
int32_t ModemlogApi::SendCmdMsg(const uint8_t *msg, uint32_t len)
{
    std::shared_lock<std::shared_mutex> lock(m_libMutex);
    if (modemlogSendMsgInterface == nullptr) {
        return -1;
    }
    LibDepth depth;
    return modemlogSendMsgInterface(msg, len);
}

// A switch message of at least 12 bytes is handled here: word 1 starts, another word such as 0 or
// 2 stops, and the result is 0 even if the start failed. A shorter switch message goes to the
// library like the rest. Later replies go to the client stored last.
int32_t ModemlogApi::ProcModemlogReq(uint32_t clientId, const uint8_t *msg, uint32_t len)
{
    if (msg == nullptr || len < MODEMLOG_SUB_HEAD_LEN) {
        KIV_LOGE("invalid modemlog msg, msgLen: %u", len);
        return -1;
    }
    m_clientId.store(clientId);
    uint16_t msgId = ReadLe16(msg + 4);
    uint32_t word = 0;
    if (msgId == MODEMLOG_MSG_SWITCH && ReadWord(msg, len, word)) {
        if (word == MODEMLOG_START_WORD) {
            StartCmd();
        } else {
            StopCmd();
        }
        return 0;
    }
    return SendCmd(msg, len);
}

void ModemlogApi::StartCmd()
{
    if (t_libDepth > 0) {
        // Inside a send or a callback of the library: its own lock may be held by this thread.
        KIV_LOGE("modemlog start refused inside a library call");
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    if (m_stopPending.exchange(false)) {
        // A stop asked earlier comes first.
        TeardownLocked();
    }
    if (!LoadLocked() || !InitLocked()) {
        return;
    }
    KIV_LOGI("start StartModemlog");
    // The flag takes the library's own answer, so a refused start leaves SendCmd on its
    // load-and-initialise path.
    modemlogIsReady.store(modemlogStartInterface != nullptr && modemlogStartInterface());
}

void ModemlogApi::StopCmd()
{
    if (t_libDepth > 0) {
        // Asked from inside the library (a control callback, a send): waiting for the lock would
        // wait on this thread's own send, and the library's stop must not run on its own thread.
        m_stopPending.store(true);
        pthread_t tid;
        pthread_attr_t attr;
        (void)pthread_attr_init(&attr);
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The new thread waits for the exclusive lock until the running send has returned. If it
        // cannot be created, the pending flag stays for the next StartCmd or SendCmd outside the
        // library.
        if (pthread_create(&tid, &attr, &ModemlogApi::DeferredStopThread, nullptr) != 0) {
            KIV_LOGE("modemlog stop deferred to the next request");
        }
        (void)pthread_attr_destroy(&attr);
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    // Withdraws an earlier deferred stop, so its thread finds nothing left to do.
    m_stopPending.store(false);
    TeardownLocked();
}

void *ModemlogApi::DeferredStopThread(void *arg)
{
    (void)arg;
    RunPendingStop();
    return nullptr;
}

// The exchange under the lock lets one caller take the request, so a pending stop is carried out
// once even if the deferred thread and a send both arrive.
void ModemlogApi::RunPendingStop()
{
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    if (m_stopPending.exchange(false)) {
        TeardownLocked();
    }
}

int32_t ModemlogApi::SendCmd(const uint8_t *msg, uint32_t len)
{
    if (m_stopPending.load() && t_libDepth == 0) {
        RunPendingStop();
    }
    if (modemlogIsReady.load()) {
        // This shared lock ends with the block, as the exclusive lock further down could not be
        // had while it is held.
        std::shared_lock<std::shared_mutex> lock(m_libMutex, std::defer_lock);
        // A nested send only tries the lock: blocking behind a waiting writer would deadlock,
        // since that writer waits for this thread's outer send. The comma expression makes the
        // blocking branch yield true.
        if (t_libDepth > 0 ? lock.try_lock() : (lock.lock(), true)) {
            // Tested again because a stop may have run between the first check and the lock.
            if (modemlogSendMsgInterface != nullptr && modemlogIsReady.load()) {
                LibDepth depth;
                return modemlogSendMsgInterface(msg, len);
            }
        }
    }
    // A nested call cannot wait for the exclusive lock that loading needs.
    if (t_libDepth > 0) {
        KIV_LOGE("LoadModemlogLib or InitService failed");
        return -1;
    }
    // Not ready: load and initialise for this message; the ready flag stays as it is.
    std::unique_lock<std::shared_mutex> lock(m_libMutex);
    if (!LoadLocked() || !InitLocked()) {
        KIV_LOGE("LoadModemlogLib or InitService failed");
        return -1;
    }
    // Marks the send under the exclusive lock too, so a stop asked from within it is deferred.
    LibDepth depth;
    return modemlogSendMsgInterface(msg, len);
}

// May run while m_libMutex is held, by this thread or by one that waits for it, so it must not
// take that lock. A status word of 0 clears the ready flag and another value sets it; the message
// is queued for the client either way.
void ModemlogApi::RecvCtrlMsg(const uint8_t *msg, uint32_t len)
{
    if (msg == nullptr || len < MODEMLOG_SUB_HEAD_LEN) {
        KIV_LOGE("invalid modemlog ctrl msg, msgLen: %u", len);
        return;
    }
    uint32_t word = 0;
    if (ReadLe16(msg + 4) == MODEMLOG_MSG_STATUS && ReadWord(msg, len, word)) {
        modemlogIsReady.store(word != 0);
        KIV_LOGI("received modemlog status: %d", static_cast<int>(word));
    }
    // Queued, not delivered here: the library's stop joins this thread, and a client may ask
    // for that stop from inside the very delivery.
    (void)Replies().Post(m_clientId.load(), msg, len);
}

// Data messages are dropped; only control messages reach the client.
void ModemlogApi::RecvDataMsg(const uint8_t *msg, uint32_t len)
{
    (void)msg;
    (void)len;
}

// Only logs: the library stays loaded and the ready flag keeps its value.
void ModemlogApi::SeviceDied()
{
    KIV_LOGW("modemlog service died");
}

} // namespace ZeKivService
