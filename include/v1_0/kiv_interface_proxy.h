/* IKivInterface for clients: every call goes to the service's remote object. */
#ifndef OHOS_HDI_KIV_V1_0_KIV_INTERFACE_PROXY_H
#define OHOS_HDI_KIV_V1_0_KIV_INTERFACE_PROXY_H

#include "iproxy_broker.h"
#include "v1_0/ikiv_interface.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

class KivInterfaceProxy : public IProxyBroker<IKivInterface> {
public:
    explicit KivInterfaceProxy(const sptr<IRemoteObject> &remote) : IProxyBroker<IKivInterface>(remote) {}
    ~KivInterfaceProxy() override = default;

    uint32_t GetClientId() override;
    int32_t RegisterKivCallback(uint32_t clientId, uint32_t funcFilter, const sptr<IKivCallback> &callbackObj) override;
    int32_t UnregisterKivCallback(uint32_t clientId) override;
    int32_t SendKivMsg(uint32_t clientId, const std::vector<uint8_t> &msgData, uint32_t msgLen) override;
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override;
};

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif
