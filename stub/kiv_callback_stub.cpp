/*
 * Receives callback requests and turns them into calls on the wrapped implementation.
 * OnRemoteRequest checks the implementation, the token and the code, then OnMsgRecv reads the
 * arguments and picks the method. A static object also registers the constructor with which
 * ObjectCollector wraps an implementation in a stub.
 */
#include "v1_0/kiv_callback_stub.h"

#include "hdf_base.h"
#include "kiv_stub_log.h"
#include "object_collector.h"
#include "v1_0/kiv_interface_codes.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

namespace {
// Clients hand their callback implementations to the service through the object collector.
struct CallbackConstructorRegistration {
    CallbackConstructorRegistration()
    {
        // Runs during static initialization. GetInstance creates the collector on first use, so
        // the order in which source files are initialized does not matter.
        m_registered = ObjectCollector::GetInstance().ConstructorRegister(
            IKivCallback::GetDescriptor(), [](const sptr<HdiBase> &interface) -> sptr<IRemoteObject> {
                auto *impl = dynamic_cast<IKivCallback *>(interface.GetRefPtr());
                // A null result here becomes the null result of NewObject.
                if (impl == nullptr) {
                    return nullptr;
                }
                return sptr<IRemoteObject>(new (std::nothrow) KivCallbackStub(sptr<IKivCallback>(impl)));
            });
    }
    ~CallbackConstructorRegistration()
    {
        // Unregistering goes by name alone, so without this check a refused registration would
        // remove the constructor someone else had put there.
        if (m_registered) {
            ObjectCollector::GetInstance().ConstructorUnRegister(IKivCallback::GetDescriptor());
        }
    }
    bool m_registered = false;
};
// Nothing uses this object by name; its construction and destruction do the work.
CallbackConstructorRegistration g_callbackConstructor;
} // namespace

KivCallbackStub::KivCallbackStub(const sptr<IKivCallback> &impl)
    : IPCObjectStub(IKivCallback::GetDescriptor()), m_impl(impl)
{
}

int32_t KivCallbackStub::OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply,
                                         MessageOption &option)
{
    (void)reply;
    (void)option;
    if (m_impl == nullptr) {
        KIV_STUB_LOGE("KivCallbackStub: no implementation, code %u", code);
        return HDF_ERR_INVALID_OBJECT;
    }
    // The token is first in the parcel, so reading it also moves on to the arguments.
    if (data.ReadInterfaceToken() != IKivCallback::GetDescriptor()) {
        KIV_STUB_LOGE("KivCallbackStub: interface token mismatch, code %u", code);
        return HDF_ERR_INVALID_PARAM;
    }
    // Unknown codes stop here, which lets OnMsgRecv treat whatever is not the control code as a
    // data message.
    if (code != CMD_KIV_CALLBACK_ON_CTRL_MSG_RECV && code != CMD_KIV_CALLBACK_ON_DATA_MSG_RECV) {
        KIV_STUB_LOGE("KivCallbackStub: unknown command code %u", code);
        return HDF_ERR_NOT_SUPPORT;
    }
    return OnMsgRecv(code, data, m_impl);
}

int32_t KivCallbackStub::OnMsgRecv(uint32_t code, MessageParcel &data, const sptr<IKivCallback> &impl)
{
    std::vector<uint8_t> msgData;
    uint32_t msgLen = 0;
    // Follows the write order of SendMsg in the proxy. If either field is missing, the
    // implementation is not called.
    if (!data.ReadUInt8Vector(&msgData) || !data.ReadUint32(msgLen)) {
        KIV_STUB_LOGE("KivCallbackStub: truncated message, code %u", code);
        return HDF_ERR_INVALID_PARAM;
    }
    if (code == CMD_KIV_CALLBACK_ON_CTRL_MSG_RECV) {
        return impl->OnCtrlMsgRecv(msgData, msgLen);
    }
    return impl->OnDataMsgRecv(msgData, msgLen);
}

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS
