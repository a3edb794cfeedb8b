/*
 * Implements the in-process end of a remote object. SendRequest passes the request straight to
 * OnRemoteRequest on the caller's thread, with the same parcels, and this base handler refuses
 * each code. Death recipients are kept in a list whose changes are guarded by a mutex.
 */
#include "iremote_object.h"

#include <algorithm>

#include "ipc/ipc_log.h"
#include "ipc_types.h"
#include "iremote_stub.h"

namespace OHOS {

IRemoteObject::IRemoteObject(std::u16string descriptor) : m_descriptor(std::move(descriptor))
{
}

IPCObjectStub::IPCObjectStub(std::u16string descriptor) : IRemoteObject(std::move(descriptor))
{
}

IPCObjectStub::~IPCObjectStub() = default;

int32_t IPCObjectStub::SendRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option)
{
    return OnRemoteRequest(code, data, reply, option);
}

int32_t IPCObjectStub::OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply,
                                       MessageOption &option)
{
    (void)data;
    (void)reply;
    (void)option;
    IPC_LOGE("no handler for command code %u", code);
    return IPC_ERR_UNKNOWN_CODE;
}

bool IPCObjectStub::AddDeathRecipient(const sptr<DeathRecipient> &recipient)
{
    if (recipient == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recipients.push_back(recipient);
    return true;
}

bool IPCObjectStub::RemoveDeathRecipient(const sptr<DeathRecipient> &recipient)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes out the first match only, so a recipient added twice needs two removals. One that is
    // not in the list gives false.
    auto it = std::find(m_recipients.begin(), m_recipients.end(), recipient);
    if (it == m_recipients.end()) {
        return false;
    }
    m_recipients.erase(it);
    return true;
}

} // namespace OHOS
