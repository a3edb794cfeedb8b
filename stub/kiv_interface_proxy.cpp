/*
 * Connects to the service and turns each interface method into one synchronous request. Get wraps
 * the connected remote object in a proxy, whose methods all go through Call. Call writes the
 * interface token, lets the caller's function add the arguments and returns the status. Methods
 * with results own the reply parcel and read it only after HDF_SUCCESS. The order of fields must
 * match the handlers in KivInterfaceStub.
 */
#include "v1_0/kiv_interface_proxy.h"

#include "hdf_base.h"
#include "ipc_runtime.h"
#include "kiv_stub_log.h"
#include "message_option.h"
#include "message_parcel.h"
#include "v1_0/kiv_callback_proxy.h"
#include "v1_0/kiv_interface_codes.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

sptr<IKivInterface> IKivInterface::Get()
{
    return Get(DefaultServiceSocketPath());
}

sptr<IKivInterface> IKivInterface::Get(const std::string &socketPath)
{
    // No proxy is kept here: each Get goes to Connect again and, on success, makes a proxy of its
    // own.
    sptr<IRemoteObject> remote = IpcClient::Connect(socketPath);
    if (remote == nullptr) {
        KIV_STUB_LOGE("IKivInterface::Get: kiv service not available at %s", socketPath.c_str());
        return nullptr;
    }
    sptr<IKivInterface> proxy(new (std::nothrow) KivInterfaceProxy(remote));
    if (proxy == nullptr) {
        KIV_STUB_LOGE("IKivInterface::Get: failed to create proxy");
    }
    return proxy;
}

namespace {
// One call: token, arguments written by fill, status answered by the stub.
template <typename Fill>
int32_t Call(const sptr<IRemoteObject> &remote, uint32_t code, MessageParcel &reply, Fill fill)
{
    if (remote == nullptr) {
        KIV_STUB_LOGE("KivInterfaceProxy: no remote object, code %u", code);
        return HDF_ERR_INVALID_OBJECT;
    }
    MessageParcel data;
    MessageOption option(MessageOption::TF_SYNC);
    // The token goes first because the stub reads it first. If it cannot be written, fill does not
    // run and nothing is sent.
    if (!data.WriteInterfaceToken(IKivInterface::GetDescriptor()) || !fill(data)) {
        KIV_STUB_LOGE("KivInterfaceProxy: write request failed, code %u", code);
        return HDF_ERR_INVALID_PARAM;
    }
    int32_t ret = remote->SendRequest(code, data, reply, option);
    if (ret != HDF_SUCCESS) {
        KIV_STUB_LOGE("KivInterfaceProxy: call failed, code %u, status %d", code, ret);
    }
    return ret;
}
} // namespace

uint32_t KivInterfaceProxy::GetClientId()
{
    MessageParcel reply;
    // There is no status to return, so 0 stands for a failed call as well as a truncated reply.
    // The request has no arguments, hence a function that writes nothing and reports success.
    if (Call(Remote(), CMD_KIV_INTERFACE_GET_CLIENT_ID, reply, [](MessageParcel &) { return true; }) != HDF_SUCCESS) {
        return 0;
    }
    uint32_t clientId = 0;
    if (!reply.ReadUint32(clientId)) {
        KIV_STUB_LOGE("KivInterfaceProxy: truncated GetClientId reply");
        return 0;
    }
    return clientId;
}

int32_t KivInterfaceProxy::RegisterKivCallback(uint32_t clientId, uint32_t funcFilter,
                                               const sptr<IKivCallback> &callbackObj)
{
    sptr<IRemoteObject> object = KivCallbackToObject(callbackObj);
    // Refuses only a real callback that could not be turned into a remote object. With a null
    // callback the request still goes out, and the service side decides.
    if (callbackObj != nullptr && object == nullptr) {
        KIV_STUB_LOGE("KivInterfaceProxy: no remote object for the callback");
        return HDF_ERR_INVALID_PARAM;
    }
    MessageParcel reply;
    // Capturing by reference works because Call runs the function before it returns and does not
    // keep it.
    return Call(Remote(), CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK, reply, [&](MessageParcel &data) {
        return data.WriteUint32(clientId) && data.WriteUint32(funcFilter) && data.WriteRemoteObject(object);
    });
}

int32_t KivInterfaceProxy::UnregisterKivCallback(uint32_t clientId)
{
    MessageParcel reply;
    // The returned status is the whole answer, so the reply is not read.
    return Call(Remote(), CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK, reply,
                [&](MessageParcel &data) { return data.WriteUint32(clientId); });
}

int32_t KivInterfaceProxy::SendKivMsg(uint32_t clientId, const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    // Only the upper limit is checked here. An empty vector, or a msgLen that differs from the
    // vector's size, is passed on for the service to judge.
    if (msgData.size() > KIV_MAX_MSG_DATA) {
        KIV_STUB_LOGE("KivInterfaceProxy: msgData of %zu bytes is too large", msgData.size());
        return HDF_ERR_INVALID_PARAM;
    }
    MessageParcel reply;
    return Call(Remote(), CMD_KIV_INTERFACE_SEND_KIV_MSG, reply, [&](MessageParcel &data) {
        return data.WriteUint32(clientId) && data.WriteUInt8Vector(msgData) && data.WriteUint32(msgLen);
    });
}

int32_t KivInterfaceProxy::GetVersion(uint32_t &majorVer, uint32_t &minorVer)
{
    MessageParcel reply;
    int32_t ret = Call(Remote(), CMD_KIV_INTERFACE_GET_VERSION, reply, [](MessageParcel &) { return true; });
    if (ret != HDF_SUCCESS) {
        return ret;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    // Read into locals first, so the caller's variables change only when both numbers have
    // arrived.
    if (!reply.ReadUint32(major) || !reply.ReadUint32(minor)) {
        KIV_STUB_LOGE("KivInterfaceProxy: truncated GetVersion reply");
        return HDF_ERR_INVALID_PARAM;
    }
    majorVer = major;
    minorVer = minor;
    return HDF_SUCCESS;
}

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS
