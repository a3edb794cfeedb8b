/* Serves IKivCallback calls that arrive over IPC by calling the client's implementation. */
#ifndef OHOS_HDI_KIV_V1_0_KIV_CALLBACK_STUB_H
#define OHOS_HDI_KIV_V1_0_KIV_CALLBACK_STUB_H

#include "iremote_stub.h"
#include "message_option.h"
#include "message_parcel.h"
#include "v1_0/ikiv_callback.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

class KivCallbackStub : public IPCObjectStub {
public:
    explicit KivCallbackStub(const sptr<IKivCallback> &impl);
    ~KivCallbackStub() override = default;

    int32_t OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) override;
    sptr<IKivCallback> GetImpl() const { return m_impl; }

private:
    static int32_t OnMsgRecv(uint32_t code, MessageParcel &data, const sptr<IKivCallback> &impl);

    sptr<IKivCallback> m_impl;
};

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif
