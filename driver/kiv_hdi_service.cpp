/*
 * Takes client calls arriving over IPC, checks that the caller owns the client id it names, and
 * passes them to KivServiceManager. A client first obtains an id, then registers a callback under
 * it and sends messages with it. KivClientOwnership ties ids to the caller's token and is shared
 * by the checks and the connection-closed path. A registration ends by an unregister call, a death
 * notice or a closed connection; the last two name the recipient they mean, so they cannot remove
 * a newer registration.
 */
#include "driver/kiv_hdi_service.h"

#include "clients/kiv_client_ownership.h"
#include "clients/kiv_service_manager.h"
#include "iproxy_broker.h"
#include "ipc_runtime.h"
#include "ipc_skeleton.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
using OHOS::HDI::Kiv::V1_0::IKivCallback;

constexpr uint32_t MAX_MSG_LEN = 65536;
constexpr uint32_t HDI_MAJOR_VERSION = 1;
constexpr uint32_t HDI_MINOR_VERSION = 65536;
constexpr int32_t HDI_OK = 0;
constexpr int32_t HDI_FAILED = -1;
} // namespace

KivHdiService::KivHdiService()
{
    // The listener is a static function, so the notice does not depend on this object staying
    // alive.
    OHOS::IpcSetConnectionClosedListener(&KivHdiService::OnConnectionClosed);
}

void KivHdiService::OnConnectionClosed(uint64_t token)
{
    // Each element pairs a client id with the recipient stored by MarkRegistered, which tells
    // DeleteClient which registration is meant.
    for (const auto &registration : KivClientOwnership::GetInstance().DropConnection(token)) {
        KIV_LOGI("HDI - client connection closed, clientId: %u", registration.first);
        (void)KivServiceManager::GetInstance().DeleteClient(registration.first, true, registration.second.GetRefPtr());
    }
}

void KivHdiService::ClientDeathRecipient::OnRemoteDied(const OHOS::wptr<OHOS::IRemoteObject> &object)
{
    (void)object;
    KIV_LOGI("HDI - client died, clientId: %u", m_clientId);
    // Only the registration this recipient watches: a later one under the same id stays.
    (void)KivServiceManager::GetInstance().DeleteClient(m_clientId, true, this);
}

bool KivHdiService::IsCallerOwner(uint32_t clientId, const char *func)
{
    // Tested first because calls from inside the process are not recorded under any token and
    // would fail the ownership lookup.
    if (OHOS::IPCSkeleton::IsLocalCalling()) {
        return true;
    }
    if (KivClientOwnership::GetInstance().IsOwner(OHOS::IPCSkeleton::GetCallingTokenID(), clientId)) {
        return true;
    }
    KIV_LOGE("HDI - %s failed: clientId %u belongs to another caller, pid: %d", func, clientId,
             static_cast<int>(OHOS::IPCSkeleton::GetCallingPid()));
    return false;
}

uint32_t KivHdiService::GetClientId()
{
    // fetch_add returns the old value, so the first id is 1, and simultaneous callers get
    // different ids.
    uint32_t clientId = m_clientId.fetch_add(1) + 1;
    if (!OHOS::IPCSkeleton::IsLocalCalling()) {
        // Recorded before the id is returned, so the client's next call already passes
        // IsCallerOwner.
        KivClientOwnership::GetInstance().Record(OHOS::IPCSkeleton::GetCallingTokenID(), clientId);
    }
    return clientId;
}

// The death recipient is attached before the entry is stored, so that a later death is noticed.
// Each failure after that undoes what was done: the recipient is detached if storing fails, and
// the entry is deleted if KeepRegistration finds the client gone.
int32_t KivHdiService::RegisterKivCallback(uint32_t clientId, uint32_t funcFilter,
                                           const OHOS::sptr<IKivCallback> &callbackObj)
{
    KIV_LOGD("HDI - RegisterKivCallback start");
    if (callbackObj == nullptr) {
        KIV_LOGE("HDI - RegisterKivCallback failed: KivCallback is invalid");
        return HDI_FAILED;
    }
    if (!IsCallerOwner(clientId, __func__)) {
        return HDI_FAILED;
    }
    OHOS::sptr<ClientDeathRecipient> recipient(new (std::nothrow)
                                                   ClientDeathRecipient(OHOS::wptr<KivHdiService>(this), clientId));
    if (recipient == nullptr) {
        KIV_LOGE("RegisterKivCallback failed: deathRecipient is nullptr");
        return HDI_FAILED;
    }
    OHOS::sptr<OHOS::IRemoteObject> remote = OHOS::HDI::hdi_objcast<IKivCallback>(callbackObj);
    if (remote == nullptr || !remote->AddDeathRecipient(recipient)) {
        KIV_LOGE("RegisterKivCallback failed: AddPowerDeathRecipient failed");
        return HDI_FAILED;
    }
    // Attached once here; the registry detaches it when the entry goes or is overwritten.
    if (!KivServiceManager::GetInstance().AddClient(clientId, funcFilter, callbackObj, recipient)) {
        (void)remote->RemoveDeathRecipient(recipient);
        return HDI_FAILED;
    }
    return KeepRegistration(clientId, remote, recipient) ? HDI_OK : HDI_FAILED;
}

// The callback may have died after its recipient was attached and before the entry was stored
// (its notice found nothing to remove), or the caller's connection may have closed: either way
// nobody would remove the entry later, so it goes now.
bool KivHdiService::KeepRegistration(uint32_t clientId, const OHOS::sptr<OHOS::IRemoteObject> &remote,
                                     const OHOS::sptr<ClientDeathRecipient> &recipient)
{
    // Has to be read after the entry is stored: a death from now on reaches OnRemoteDied, which
    // can find the entry.
    bool kept = !remote->IsObjectDead();
    // Local callers have no recorded ownership to mark, so for them the callback's state alone
    // decides.
    if (kept && !OHOS::IPCSkeleton::IsLocalCalling()) {
        kept = KivClientOwnership::GetInstance().MarkRegistered(OHOS::IPCSkeleton::GetCallingTokenID(), clientId,
                                                                recipient);
    }
    if (!kept) {
        KIV_LOGE("RegisterKivCallback failed: client gone while registering, clientId: %u", clientId);
        (void)KivServiceManager::GetInstance().DeleteClient(clientId, true, recipient.GetRefPtr());
    }
    return kept;
}

int32_t KivHdiService::UnregisterKivCallback(uint32_t clientId)
{
    KIV_LOGI("HDI - UnregisterKivCallback start");
    if (!IsCallerOwner(clientId, __func__)) {
        return HDI_FAILED;
    }
    // The entry goes first and the ownership mark second. If the deletion fails, the mark stays
    // and a closing connection can still clean up.
    if (!KivServiceManager::GetInstance().DeleteClient(clientId, false)) {
        return HDI_FAILED;
    }
    if (!OHOS::IPCSkeleton::IsLocalCalling()) {
        KivClientOwnership::GetInstance().MarkUnregistered(OHOS::IPCSkeleton::GetCallingTokenID(), clientId);
    }
    return HDI_OK;
}

// The result tells whether the message was accepted and handed over; the outcome of its processing
// is not returned here.
int32_t KivHdiService::SendKivMsg(uint32_t clientId, const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    if (msgData.empty()) {
        KIV_LOGE("HDI - dataLen is zero");
        return HDI_FAILED;
    }
    uint32_t size = static_cast<uint32_t>(msgData.size());
    // Compares the full size_t value, not the narrowed size used for logging, so an oversized
    // vector cannot match through truncation.
    if (msgData.size() != msgLen) {
        KIV_LOGE("HDI - msgData.size[%u] != msgLen[%u]", size, msgLen);
        return HDI_FAILED;
    }
    // The limit itself is allowed: 65536 bytes pass and 65537 are refused.
    if (msgLen > MAX_MSG_LEN) {
        KIV_LOGE("HDI - msgData.size[%u] > 64k", size);
        return HDI_FAILED;
    }
    if (!IsCallerOwner(clientId, __func__)) {
        return HDI_FAILED;
    }
    KivServiceManager::GetInstance().PreProcReqMsg(clientId, msgData.data(), msgLen);
    return HDI_OK;
}

int32_t KivHdiService::GetVersion(uint32_t &majorVer, uint32_t &minorVer)
{
    majorVer = HDI_MAJOR_VERSION;
    minorVer = HDI_MINOR_VERSION;
    return HDI_OK;
}

} // namespace ZeKivService
