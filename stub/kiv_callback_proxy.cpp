/*
 * Sends callback messages to a remote object and converts between callbacks and remote objects.
 * The two message methods differ only in the command code they give SendMsg. Going from object to
 * callback, a local stub yields the implementation it wraps, while a remote object gets a new
 * proxy.
 */
#include "v1_0/kiv_callback_proxy.h"

#include "hdf_base.h"
#include "kiv_stub_log.h"
#include "message_option.h"
#include "message_parcel.h"
#include "v1_0/kiv_callback_stub.h"
#include "v1_0/kiv_interface_codes.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

namespace {
int32_t SendMsg(const sptr<IRemoteObject> &remote, uint32_t code, const std::vector<uint8_t> &msgData,
                uint32_t msgLen)
{
    if (remote == nullptr) {
        KIV_STUB_LOGE("KivCallbackProxy: no remote object, code %u", code);
        return HDF_ERR_INVALID_OBJECT;
    }
    // Checked before anything is written, so an oversized message fails without a request. A size
    // equal to the limit passes.
    if (msgData.size() > KIV_MAX_CALLBACK_DATA) {
        KIV_STUB_LOGE("KivCallbackProxy: msgData of %zu bytes is too large, at most %u", msgData.size(),
                      KIV_MAX_CALLBACK_DATA);
        return HDF_ERR_INVALID_PARAM;
    }
    MessageParcel data;
    MessageParcel reply;
    MessageOption option(MessageOption::TF_SYNC);
    // KivCallbackStub reads token, bytes and length in this same order, so both sides must change
    // together. msgLen is sent as given, without comparing it to the vector's size.
    if (!data.WriteInterfaceToken(IKivCallback::GetDescriptor()) || !data.WriteUInt8Vector(msgData) ||
        !data.WriteUint32(msgLen)) {
        KIV_STUB_LOGE("KivCallbackProxy: write request failed, code %u", code);
        return HDF_ERR_INVALID_PARAM;
    }
    int32_t ret = remote->SendRequest(code, data, reply, option);
    if (ret != HDF_SUCCESS) {
        KIV_STUB_LOGE("KivCallbackProxy: call failed, code %u, status %d", code, ret);
    }
    return ret;
}
} // namespace

int32_t KivCallbackProxy::OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    return SendMsg(Remote(), CMD_KIV_CALLBACK_ON_CTRL_MSG_RECV, msgData, msgLen);
}

int32_t KivCallbackProxy::OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    return SendMsg(Remote(), CMD_KIV_CALLBACK_ON_DATA_MSG_RECV, msgData, msgLen);
}

sptr<IKivCallback> KivCallbackFromObject(const sptr<IRemoteObject> &remote)
{
    if (remote == nullptr) {
        return nullptr;
    }
    // An object of this process is unwrapped, so calls to it skip the parcel round trip. The cast
    // refuses a local stub of some other interface.
    if (!remote->IsProxyObject()) {
        auto *stub = dynamic_cast<KivCallbackStub *>(remote.GetRefPtr());
        if (stub == nullptr) {
            KIV_STUB_LOGE("KivCallbackFromObject: local object is not a callback stub");
            return nullptr;
        }
        return stub->GetImpl();
    }
    // With nothrow, a failed allocation gives a null pointer instead of an exception, which is
    // what the check below relies on.
    sptr<IKivCallback> proxy(new (std::nothrow) KivCallbackProxy(remote));
    if (proxy == nullptr) {
        KIV_STUB_LOGE("KivCallbackFromObject: failed to create proxy");
    }
    return proxy;
}

sptr<IRemoteObject> KivCallbackToObject(const sptr<IKivCallback> &callback)
{
    return hdi_objcast<IKivCallback>(callback);
}

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS
