#include "engine/kiv_server.h"

#include <new>
#include <utility>

#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Stands in until the driver wires the client layer: answers are dropped, and said so.
class UnwiredClientSink : public KivClientSink {
public:
    bool SendCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *, uint32_t, const std::string &) override
    {
        KIV_LOGE("client sink not set, cnf dropped, clientId: %u, msgId: 0x%x", clientId, msgId);
        return false;
    }
    bool SendIndMsg(uint32_t msgId, uint32_t, const uint8_t *, uint32_t, const std::string &) override
    {
        KIV_LOGE("client sink not set, ind dropped, msgId: 0x%x", msgId);
        return false;
    }
    bool SendNotifyMsg(uint32_t msgId, const uint8_t *, uint32_t) override
    {
        KIV_LOGE("client sink not set, notify dropped, msgId: 0x%x", msgId);
        return false;
    }
    bool SendAmcMsg(const uint8_t *, uint32_t length) override
    {
        KIV_LOGE("client sink not set, amc report dropped, msgLen: %u", length);
        return false;
    }
    bool GetClientInfo(uint32_t clientId, uint32_t &, uint32_t &) override
    {
        KIV_LOGE("client sink not set, clientId: %u", clientId);
        return false;
    }
    // Admits no data, and does so without a log line.
    bool CheckDataFilter(uint32_t, uint32_t) override { return false; }
    void ProcDataFormatReq(uint32_t clientId, const uint8_t *, uint32_t) override
    {
        KIV_LOGE("client sink not set, data format dropped, clientId: %u", clientId);
    }
};
} // namespace

KivServer &KivServer::GetInstance()
{
    // Never destroyed: at process exit threads of the service may still be using it.
    alignas(KivServer) static unsigned char storage[sizeof(KivServer)];
    // Initialised once even when several threads arrive first together. Placement new registers no
    // destructor, so none runs at exit.
    static KivServer *instance = new (storage) KivServer();
    return *instance;
}

KivServer::KivServer()
    : m_apChrManager([this](const uint8_t *record, uint32_t len) {
          return Clients().SendIndMsg(MSG_ID_IND_DATA, ZE_FUNC_FILTER_RAW, record, len, std::string());
      })
{
    KIV_LOGI("KivServer::KivServer() init ok");
}

KivServer::~KivServer()
{
    FreeBuffer();
}

int64_t KivServer::MonotonicSeconds()
{
    return KivRequestCache::MonotonicSeconds();
}

// fetch_add returns the old value, so the first number is 1. After 4294967295 the count wraps to 0
// and numbers repeat.
uint32_t KivServer::GenMsgSn()
{
    return m_msgSn.fetch_add(1) + 1;
}

// May be called again: an existing buffer is kept and only the reassembly state starts over.
bool KivServer::InitBuffer()
{
    if (m_recvMsgBuf == nullptr) {
        m_recvMsgBuf = new (std::nothrow) uint8_t[KIV_RECV_MSG_BUF_LEN];
        if (m_recvMsgBuf == nullptr) {
            KIV_LOGE("malloc m_recvMsgBuf failed");
            return false;
        }
    }
    m_recvMsgOffset = KIV_RECV_MSG_OFFSET;
    m_discardSegments = false;
    // Kernel requests are built in a buffer of each sending call, so no shared request buffer.
    KIV_LOGI("Init buffer succeed");
    return true;
}

// The null pointer makes a second call harmless and lets InitBuffer allocate anew. The pointer has
// no lock, so no thread may be receiving at this time.
void KivServer::FreeBuffer()
{
    delete[] m_recvMsgBuf;
    m_recvMsgBuf = nullptr;
    KIV_LOGI("Free buffer succeed");
}

bool KivServer::LoadConfig(const std::string &path)
{
    bool loaded = m_configXmlParser.LoadConfig(path);
    // Follows the latest load, so a failed reload clears the flag again.
    m_configLoaded.store(loaded);
    return loaded;
}

// Pending requests vanish without an answer to their clients. The buffer, the wiring, the
// configuration and the serial counter stay. The reassembly fields are plain members, so the
// report thread must not be handling a packet meanwhile.
void KivServer::ResetState()
{
    m_requests.Clear();
    m_apChrManager.Reset();
    m_indCache.Clear();
    m_recvMsgOffset = KIV_RECV_MSG_OFFSET;
    m_discardSegments = false;
    m_chrSwitchOk.store(false);
    std::lock_guard<std::mutex> lock(m_switchMutex);
    m_switchWantedOn = true;
}

KivClientSink &KivServer::Clients()
{
    static UnwiredClientSink unwired;
    KivClientSink *sink = m_clientSink.load();
    return (sink != nullptr) ? *sink : unwired;
}

void KivServer::SetKernelSender(KernelSender sender)
{
    // A std::function cannot be swapped atomically like the sink pointer, hence the mutex.
    std::lock_guard<std::mutex> lock(m_senderMutex);
    m_kernelSender = std::move(sender);
}

} // namespace ZeKivService
