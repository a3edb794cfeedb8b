/* IKivCallback for the service: every call goes to the client's remote callback object. */
#ifndef OHOS_HDI_KIV_V1_0_KIV_CALLBACK_PROXY_H
#define OHOS_HDI_KIV_V1_0_KIV_CALLBACK_PROXY_H

#include "iproxy_broker.h"
#include "v1_0/ikiv_callback.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

class KivCallbackProxy : public IProxyBroker<IKivCallback> {
public:
    explicit KivCallbackProxy(const sptr<IRemoteObject> &remote) : IProxyBroker<IKivCallback>(remote) {}
    ~KivCallbackProxy() override = default;

    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override;
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override;
};

// The interface behind a remote object: the implementation itself when the object is a local
// KivCallbackStub, else a new proxy. Null for a null object.
sptr<IKivCallback> KivCallbackFromObject(const sptr<IRemoteObject> &remote);
// The remote object that carries callback: its proxy's object, or the (one) stub made for it.
sptr<IRemoteObject> KivCallbackToObject(const sptr<IKivCallback> &callback);

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif
