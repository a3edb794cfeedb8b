#ifndef KIV_DRIVER_KIV_HDI_SERVICE_H
#define KIV_DRIVER_KIV_HDI_SERVICE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "iremote_object.h"
#include "refbase.h"
#include "v1_0/ikiv_interface.h"

namespace ZeKivService {

// The HDI service object: checks every client call and hands it to the client registry.
class KivHdiService : public OHOS::HDI::Kiv::V1_0::IKivInterface {
public:
    // Removes a client's registration when its process (or connection) goes.
    class ClientDeathRecipient : public OHOS::IRemoteObject::DeathRecipient {
    public:
        ClientDeathRecipient(const OHOS::wptr<KivHdiService> &service, uint32_t clientId)
            : m_service(service), m_clientId(clientId)
        {
        }
        ~ClientDeathRecipient() override = default;
        void OnRemoteDied(const OHOS::wptr<OHOS::IRemoteObject> &object) override;
        uint32_t GetClientId() const { return m_clientId; }

    private:
        // Held, never dereferenced.
        OHOS::wptr<KivHdiService> m_service;
        uint32_t m_clientId;
    };

    // Installs the connection-closed notice (OnConnectionClosed) with the IPC runtime.
    KivHdiService();
    ~KivHdiService() override = default;

    // A client connection closed: every registration it still owns goes, as on its death.
    static void OnConnectionClosed(uint64_t token);

    uint32_t GetClientId() override;
    int32_t RegisterKivCallback(uint32_t clientId, uint32_t funcFilter,
                                const OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> &callbackObj) override;
    int32_t UnregisterKivCallback(uint32_t clientId) override;
    int32_t SendKivMsg(uint32_t clientId, const std::vector<uint8_t> &msgData, uint32_t msgLen) override;
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override;

private:
    // Remote callers may act only under ids they obtained; calls inside the host are trusted.
    static bool IsCallerOwner(uint32_t clientId, const char *func);
    // False (and the entry removed) when the caller or its callback went while it registered.
    static bool KeepRegistration(uint32_t clientId, const OHOS::sptr<OHOS::IRemoteObject> &remote,
                                 const OHOS::sptr<ClientDeathRecipient> &recipient);

    std::atomic<uint32_t> m_clientId {0};
};

} // namespace ZeKivService

#endif
