// Client registry: entries, data format and subscription masks.
#include "clients/kiv_service_manager.h"

#include <new>

#include "engine/kiv_server.h"
#include "iproxy_broker.h"
#include "ipc_skeleton.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
using OHOS::HDI::Kiv::V1_0::IKivCallback;

// A 0x1001 payload: KitFlag, then the format word.
constexpr uint32_t DATA_FORMAT_OFFSET = ZE_KIT_FLAG_LEN;
// 8 + 4 = 12 bytes, the least that keeps the 32-bit read at offset 8 in ProcDataFormatReq inside
// the payload.
constexpr uint32_t DATA_FORMAT_REQ_MIN_LEN = DATA_FORMAT_OFFSET + sizeof(uint32_t);
// Compared for equality in AddClient, not as a bit: a mask of 1 leaves the engine's data filter
// alone, while 5 resets it.
constexpr uint32_t FUNC_FILTER_ACCEPTS_OVERRIDE = 1;
constexpr uint32_t SERVICE_OPTION_CNF_PORT = 5000;
constexpr uint32_t SERVICE_OPTION_IND_PORT = 5001;
constexpr uint32_t SERVICE_OPTION_AMC_PORT = 5002;
constexpr uint32_t SERVICE_OPTION_MAX_MSG = 65536;
} // namespace

KivServiceManager &KivServiceManager::GetInstance()
{
    // Never destroyed: at process exit threads of the service may still be using it.
    alignas(KivServiceManager) static unsigned char storage[sizeof(KivServiceManager)];
    // The initialiser of a local static runs once even when several threads make the first call
    // together. Only the pointer is static, so no destructor is registered for process exit.
    static KivServiceManager *instance = new (storage) KivServiceManager();
    return *instance;
}

bool KivServiceManager::RegisterService()
{
    KIV_LOGI("Options: %u, %u, %u, %u, %u", ZE_MSG_MAGIC, SERVICE_OPTION_CNF_PORT, SERVICE_OPTION_IND_PORT,
             SERVICE_OPTION_AMC_PORT, SERVICE_OPTION_MAX_MSG);
    return true;
}

void KivServiceManager::StopService() {}

// Reads the map passed in without locking, so callers hold m_mutex. The test is on one bit: a mask
// of 0x5 counts as an AMC subscriber, 0x3 does not.
bool KivServiceManager::AnyAmcClient(const std::map<uint32_t, KivClientInfo> &clients)
{
    for (const auto &entry : clients) {
        if ((entry.second.funcFilter & ZE_FUNC_FILTER_AMC) != 0) {
            return true;
        }
    }
    return false;
}

// A null recipient means nothing was attached. A failed detach is only logged, so the caller still
// goes on to overwrite or erase the entry.
void KivServiceManager::DetachRecipient(const KivClientInfo &info)
{
    if (info.deathRecipient == nullptr) {
        return;
    }
    if (info.remote == nullptr || !info.remote->RemoveDeathRecipient(info.deathRecipient)) {
        KIV_LOGE("DeleteClient failed: RemoveDeathRecipient failed");
    }
}

// Called with m_amcMutex held and m_mutex released.
void KivServiceManager::UpdateAmcReport(bool start, bool stop)
{
    // AddClient never passes both flags as true: a registration with the AMC bit leaves an AMC
    // client in the map, which makes its stopAmc false.
    if (start) {
        if (KivServer::GetInstance().StartAmcMsgRptProc()) {
            KIV_LOGI("Enable amc msg succeed");
        } else {
            KIV_LOGE("Enable amc msg failed");
        }
    } else if (stop) {
        KivServer::GetInstance().StopAmcMsgRptProc();
        KIV_LOGI("Disable amc msg");
    }
}

// Registers a client or overwrites the entry with the same id. The map changes under m_mutex, but
// the AMC report is started or stopped only after that lock is released, with m_amcMutex still
// held so that a concurrent removal cannot interleave its own start or stop.
bool KivServiceManager::AddClient(uint32_t clientId, uint32_t funcFilter, const OHOS::sptr<IKivCallback> &callback,
                                  const OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> &recipient)
{
    std::lock_guard<std::mutex> amcLock(m_amcMutex);
    bool stopAmc = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked before anything is touched, so a refused call leaves the registry unchanged.
        if (m_clients.size() >= KIV_MAX_CLIENTS) {
            return false;
        }
        // Must be taken before the entry is overwritten. If the sole AMC client registers again
        // with mask 0x1, this is true and the check after the update is false, so the report is
        // stopped.
        bool hadAmc = AnyAmcClient(m_clients);
        auto it = m_clients.find(clientId);
        // When the same recipient object is passed again it stays attached, because it is also the
        // one watching for the new entry.
        if (it != m_clients.end() && it->second.deathRecipient != recipient) {
            // A re-registration: the previous recipient must not remove the new entry later.
            DetachRecipient(it->second);
        }
        // Creates the entry or reuses the old one. Each field is assigned below, so nothing of an
        // earlier registration survives; the data format, for one, goes back to 0.
        KivClientInfo &info = m_clients[clientId];
        info.callback = callback;
        info.deathRecipient = recipient;
        info.remote = OHOS::HDI::hdi_objcast<IKivCallback>(callback);
        info.funcFilter = funcFilter;
        info.dataFormat = 0;
        // The caller's identity comes from the IPC context of the current thread, so AddClient has
        // to run on the thread that handles the registration call. DeleteEntry later compares
        // against these values.
        info.remoteOwner = !OHOS::IPCSkeleton::IsLocalCalling();
        info.ownerToken = OHOS::IPCSkeleton::GetCallingTokenID();
        info.pid = static_cast<int32_t>(OHOS::IPCSkeleton::GetCallingPid());
        if (funcFilter != FUNC_FILTER_ACCEPTS_OVERRIDE) {
            // Runs with m_mutex held, which is not recursive, so this call must not come back into
            // the registry.
            KivServer::GetInstance().SetDataFilter(0);
        }
        KIV_LOGI("AddClient success, clientId: %u", clientId);
        stopAmc = hadAmc && !AnyAmcClient(m_clients);
    }
    UpdateAmcReport((funcFilter & ZE_FUNC_FILTER_AMC) != 0, stopAmc);
    return true;
}

// Works in three steps: erase the entry so that no new delivery finds it, stop the AMC report if
// its last subscriber went, then wait for running deliveries. The wait comes after m_amcMutex is
// released, so a slow callback does not block other registrations.
bool KivServiceManager::DeleteClient(uint32_t clientId, bool isDied,
                                     const OHOS::IRemoteObject::DeathRecipient *diedRecipient)
{
    bool selfRemoval = false;
    {
        std::lock_guard<std::mutex> amcLock(m_amcMutex);
        bool stopAmc = false;
        if (!DeleteEntry(clientId, isDied, diedRecipient, stopAmc, selfRemoval)) {
            return false;
        }
        UpdateAmcReport(false, stopAmc);
    }
    // Deliveries already handed to the client end before its removal returns; a client that
    // removes itself may be inside one of them (waiting for this call), so it is not waited for.
    WaitDeliveries(clientId, selfRemoval);
    return true;
}

bool KivServiceManager::DeleteEntry(uint32_t clientId, bool isDied, const OHOS::IRemoteObject::DeathRecipient *diedRecipient,
                                    bool &stopAmc, bool &selfRemoval)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_clients.find(clientId);
        if (it == m_clients.end()) {
            KIV_LOGI("DeleteClient not found ClientId %u", clientId);
            return false;
        }
        // Compares object identity. A null diedRecipient skips the check and removes whichever
        // registration holds the id.
        if (diedRecipient != nullptr && it->second.deathRecipient.GetRefPtr() != diedRecipient) {
            KIV_LOGI("DeleteClient skipped, clientId: %u registered again", clientId);
            return false;
        }
        bool wasAmc = (it->second.funcFilter & ZE_FUNC_FILTER_AMC) != 0;
        if (!isDied) {
            DetachRecipient(it->second);
        }
        // True only if the entry was registered over IPC and the present call also comes over IPC
        // with the same token. A death notice never counts as self-removal, so it does wait for
        // deliveries.
        selfRemoval = !isDied && it->second.remoteOwner && !OHOS::IPCSkeleton::IsLocalCalling() &&
                      OHOS::IPCSkeleton::GetCallingTokenID() == it->second.ownerToken;
        m_clients.erase(it);
        KIV_LOGI("DeleteClient success, clientId: %u", clientId);
        // Other AMC subscribers keep their reports.
        stopAmc = wasAmc && !AnyAmcClient(m_clients);
    }
    return true;
}

size_t KivServiceManager::ClientCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.size();
}

// Takes both locks in the same order as AddClient and DeleteClient. m_inFlight is left alone,
// because running deliveries still hold iterators into it and erase their own tickets.
void KivServiceManager::ResetState()
{
    std::lock_guard<std::mutex> amcLock(m_amcMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_clients) {
        DetachRecipient(entry.second);
    }
    m_clients.clear();
}

// The output arguments are written only when the client is found.
bool KivServiceManager::GetClientInfo(uint32_t clientId, uint32_t &funcFilter, uint32_t &dataFormat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(clientId);
    if (it == m_clients.end()) {
        KIV_LOGE("clientId not found: %u", clientId);
        return false;
    }
    funcFilter = it->second.funcFilter;
    dataFormat = it->second.dataFormat;
    return true;
}

void KivServiceManager::ProcDataFormatReq(uint32_t clientId, const uint8_t *payload, uint32_t length)
{
    if (payload == nullptr || length < DATA_FORMAT_REQ_MIN_LEN) {
        KIV_LOGE("invalid msg data, clientId: %u, msgLen: %u", clientId, length);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(clientId);
    if (it == m_clients.end()) {
        KIV_LOGE("ProcDataFormatReq, ClientId not found: %u", clientId);
        return;
    }
    it->second.dataFormat = ReadLe32(payload + DATA_FORMAT_OFFSET);
    KIV_LOGI("Set data format succeed, clientId: %u, format: %u", clientId, it->second.dataFormat);
}

// One shared bit is enough: 0x6 against 0x4 passes, 0x2 against 0x4 does not, and a mask of 0 on
// either side matches nothing. It touches no member, so it can be called with or without m_mutex.
bool KivServiceManager::CheckDataFilter(uint32_t dataFilter, uint32_t funcFilter)
{
    KIV_LOGD("CheckDataFilter, dataFilter: %x, funcFilter: %x", dataFilter, funcFilter);
    return (dataFilter & funcFilter) != 0;
}

} // namespace ZeKivService
