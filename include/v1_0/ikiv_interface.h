/* The service's interface as clients see it. */
#ifndef OHOS_HDI_KIV_V1_0_IKIV_INTERFACE_H
#define OHOS_HDI_KIV_V1_0_IKIV_INTERFACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "hdi_base.h"
#include "v1_0/ikiv_callback.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

class IKivInterface : public HdiBase {
public:
    DECLARE_HDI_DESCRIPTOR(u"ohos.hdi.kiv.v1_0.IKivInterface");

    ~IKivInterface() override = default;

    // The service on $KIV_SERVICE_SOCKET (default ${XDG_RUNTIME_DIR:-/run}/kiv/kiv_interface.sock);
    // empty, with a log line, when it is not there.
    static sptr<IKivInterface> Get();
    static sptr<IKivInterface> Get(const std::string &socketPath);

    // A fresh client id (the proxy answers 0 when the call fails; ids are never compared).
    virtual uint32_t GetClientId() = 0;
    virtual int32_t RegisterKivCallback(uint32_t clientId, uint32_t funcFilter, const sptr<IKivCallback> &callbackObj) = 0;
    virtual int32_t UnregisterKivCallback(uint32_t clientId) = 0;
    virtual int32_t SendKivMsg(uint32_t clientId, const std::vector<uint8_t> &msgData, uint32_t msgLen) = 0;
    virtual int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) = 0;

    virtual bool IsProxy() { return false; }
    virtual const std::u16string GetDesc() { return metaDescriptor_; }
};

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif
