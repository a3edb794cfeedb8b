/* Serves IKivInterface calls that arrive over IPC by calling the implementation. */
#ifndef OHOS_HDI_KIV_V1_0_KIV_INTERFACE_STUB_H
#define OHOS_HDI_KIV_V1_0_KIV_INTERFACE_STUB_H

#include "iremote_stub.h"
#include "message_option.h"
#include "message_parcel.h"
#include "v1_0/ikiv_interface.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

class KivInterfaceStub : public IPCObjectStub {
public:
    explicit KivInterfaceStub(const sptr<IKivInterface> &impl);
    ~KivInterfaceStub() override = default;

    int32_t OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) override;
    sptr<IKivInterface> GetImpl() const { return m_impl; }

    // The parts of OnRemoteRequest, one per command; public for in-process callers.
    static int32_t KivInterfaceStubGetVersion(MessageParcel &data, MessageParcel &reply, const sptr<IKivInterface> &impl);
    static int32_t KivInterfaceStubGetClientId(MessageParcel &data, MessageParcel &reply, const sptr<IKivInterface> &impl);
    static int32_t KivInterfaceStubRegisterKivCallback(MessageParcel &data, MessageParcel &reply,
                                                       const sptr<IKivInterface> &impl);
    static int32_t KivInterfaceStubUnregisterKivCallback(MessageParcel &data, MessageParcel &reply,
                                                         const sptr<IKivInterface> &impl);
    static int32_t KivInterfaceStubSendKivMsg(MessageParcel &data, MessageParcel &reply, const sptr<IKivInterface> &impl);

private:
    sptr<IKivInterface> m_impl;
};

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS

#endif
