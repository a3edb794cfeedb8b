/* The callback a client hands to the service; the service calls it for everything it sends. */
#ifndef OHOS_HDI_KIV_V1_0_IKIV_CALLBACK_H
#define OHOS_HDI_KIV_V1_0_IKIV_CALLBACK_H

#include <cstdint>
#include <string>
#include <vector>

#include "hdi_base.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

class IKivCallback : public HdiBase {
public:
    DECLARE_HDI_DESCRIPTOR(u"ohos.hdi.kiv.v1_0.IKivCallback");

    ~IKivCallback() override = default;

    // Confirmations, notifications, AMC reports; 0 = accepted.
    virtual int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) = 0;
    // Indications; 0 = accepted.
    virtual int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) = 0;

    virtual bool IsProxy() { return false; }
    virtual const std::u16string GetDesc() { return metaDescriptor_; }
};

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif
