/* A peer's object as seen in this process: calls go over the connection; dies with it. */
#ifndef KIV_PLATFORM_IPC_OBJECT_PROXY_H
#define KIV_PLATFORM_IPC_OBJECT_PROXY_H

#include <memory>
#include <mutex>
#include <vector>

#include "iremote_object.h"

namespace OHOS {

class IpcConnection;

class IpcObjectProxy : public IRemoteObject {
public:
    IpcObjectProxy(const std::shared_ptr<IpcConnection> &connection, uint32_t handle);
    ~IpcObjectProxy() override;

    int32_t SendRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) override;
    bool IsProxyObject() const override { return true; }
    bool IsObjectDead() const override;
    bool AddDeathRecipient(const sptr<DeathRecipient> &recipient) override;
    bool RemoveDeathRecipient(const sptr<DeathRecipient> &recipient) override;

    // Closes the connection: the peer is treated as dead.
    void GiveUpPeer();
    // Marks the object dead and runs its recipients (death-notification thread).
    void SendObituary();
    uint32_t GetHandle() const { return m_handle; }
    const IpcConnection *GetConnection() const { return m_connection.get(); }

private:
    std::shared_ptr<IpcConnection> m_connection;
    const uint32_t m_handle;
    mutable std::mutex m_mutex;
    bool m_dead = false;
    std::vector<sptr<DeathRecipient>> m_recipients;
};

} // namespace OHOS

#endif
