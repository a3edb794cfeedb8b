/*
 * Turns calls on a peer's object into calls on a shared connection, under the handle the peer
 * gave. The proxy holds that connection by shared pointer, so it can be used for as long as the
 * proxy exists. Death comes in two steps: once the connection is no longer alive new requests fail
 * at once, and SendObituary then sets m_dead and notifies the recipients.
 */
#include "ipc_object_proxy.h"

#include <algorithm>

#include "ipc_connection.h"
#include "ipc_types.h"

namespace OHOS {

IpcObjectProxy::IpcObjectProxy(const std::shared_ptr<IpcConnection> &connection, uint32_t handle)
    : m_connection(connection), m_handle(handle)
{
}

IpcObjectProxy::~IpcObjectProxy()
{
    m_connection->ReleaseProxy(m_handle, this);
}

int32_t IpcObjectProxy::SendRequest(uint32_t code, MessageParcel &data, MessageParcel &reply,
                                    MessageOption &option)
{
    if (IsObjectDead()) {
        return IPC_ERR_DEAD_OBJECT;
    }
    return m_connection->Call(m_handle, code, data, reply, option);
}

bool IpcObjectProxy::IsObjectDead() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dead || !m_connection->IsAlive();
}

bool IpcObjectProxy::AddDeathRecipient(const sptr<DeathRecipient> &recipient)
{
    if (recipient == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tests m_dead alone: a recipient added after the connection closed but before the obituary
    // still joins the list that SendObituary takes under this mutex.
    if (m_dead) {
        return false;
    }
    m_recipients.push_back(recipient);
    return true;
}

bool IpcObjectProxy::RemoveDeathRecipient(const sptr<DeathRecipient> &recipient)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_recipients.begin(), m_recipients.end(), recipient);
    if (it == m_recipients.end()) {
        return false;
    }
    m_recipients.erase(it);
    return true;
}

void IpcObjectProxy::GiveUpPeer()
{
    m_connection->Close();
}

void IpcObjectProxy::SendObituary()
{
    // Recipients run from a local list with m_mutex released, so one may call AddDeathRecipient or
    // IsObjectDead on this proxy without deadlock.
    std::vector<sptr<DeathRecipient>> recipients;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_dead) {
            return;
        }
        m_dead = true;
        recipients.swap(m_recipients);
    }
    wptr<IRemoteObject> self(this);
    for (const auto &recipient : recipients) {
        recipient->OnRemoteDied(self);
    }
}

} // namespace OHOS
