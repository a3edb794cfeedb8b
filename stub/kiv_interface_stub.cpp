/*
 * Decodes service requests, calls the implementation and writes results back. OnRemoteRequest
 * makes the checks common to all commands and dispatches on the code, so the handlers can rely on
 * a non-null implementation and a parcel already past its token. Each handler reads its fields in
 * the order the proxy wrote them. The status it returns answers the request, and only the version
 * and client id handlers add data to the reply.
 */
#include "v1_0/kiv_interface_stub.h"

#include "hdf_base.h"
#include "kiv_stub_log.h"
#include "v1_0/kiv_callback_proxy.h"
#include "v1_0/kiv_interface_codes.h"

namespace OHOS {
namespace HDI {
namespace Kiv {
namespace V1_0 {

KivInterfaceStub::KivInterfaceStub(const sptr<IKivInterface> &impl)
    : IPCObjectStub(IKivInterface::GetDescriptor()), m_impl(impl)
{
}

int32_t KivInterfaceStub::OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply,
                                          MessageOption &option)
{
    (void)option;
    // Handlers use impl without testing it, so this check must stay ahead of the dispatch.
    if (m_impl == nullptr) {
        KIV_STUB_LOGE("KivInterfaceStub: no implementation, code %u", code);
        return HDF_ERR_INVALID_OBJECT;
    }
    // Command codes have a meaning only within one interface, so the token is compared before the
    // code is looked at. Reading it also moves the parcel on to the arguments.
    if (data.ReadInterfaceToken() != IKivInterface::GetDescriptor()) {
        KIV_STUB_LOGE("KivInterfaceStub: interface token mismatch, code %u", code);
        return HDF_ERR_INVALID_PARAM;
    }
    // A new command needs a case here and a proxy method that writes its fields in the order the
    // handler reads them.
    switch (code) {
        case CMD_KIV_INTERFACE_GET_VERSION:
            return KivInterfaceStubGetVersion(data, reply, m_impl);
        case CMD_KIV_INTERFACE_GET_CLIENT_ID:
            return KivInterfaceStubGetClientId(data, reply, m_impl);
        case CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK:
            return KivInterfaceStubRegisterKivCallback(data, reply, m_impl);
        case CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK:
            return KivInterfaceStubUnregisterKivCallback(data, reply, m_impl);
        case CMD_KIV_INTERFACE_SEND_KIV_MSG:
            return KivInterfaceStubSendKivMsg(data, reply, m_impl);
        default:
            KIV_STUB_LOGE("KivInterfaceStub: unknown command code %u", code);
            return HDF_ERR_NOT_SUPPORT;
    }
}

int32_t KivInterfaceStub::KivInterfaceStubGetVersion(MessageParcel &data, MessageParcel &reply,
                                                     const sptr<IKivInterface> &impl)
{
    (void)data;
    uint32_t majorVer = 0;
    uint32_t minorVer = 0;
    int32_t ret = impl->GetVersion(majorVer, minorVer);
    // On failure the reply stays empty; the proxy does not read it unless the status is
    // HDF_SUCCESS.
    if (ret != HDF_SUCCESS) {
        return ret;
    }
    // Major goes before minor, since the proxy reads two plain numbers and could not notice a
    // swap.
    if (!reply.WriteUint32(majorVer) || !reply.WriteUint32(minorVer)) {
        KIV_STUB_LOGE("KivInterfaceStub: write version failed");
        return HDF_ERR_INVALID_PARAM;
    }
    return HDF_SUCCESS;
}

int32_t KivInterfaceStub::KivInterfaceStubGetClientId(MessageParcel &data, MessageParcel &reply,
                                                      const sptr<IKivInterface> &impl)
{
    (void)data;
    // The implementation returns no status, so an id of 0 also travels as a success. The proxy
    // returns 0 for its own failures too, so its caller cannot tell the two apart.
    if (!reply.WriteUint32(impl->GetClientId())) {
        KIV_STUB_LOGE("KivInterfaceStub: write clientId failed");
        return HDF_ERR_INVALID_PARAM;
    }
    return HDF_SUCCESS;
}

int32_t KivInterfaceStub::KivInterfaceStubRegisterKivCallback(MessageParcel &data, MessageParcel &reply,
                                                              const sptr<IKivInterface> &impl)
{
    (void)reply;
    uint32_t clientId = 0;
    uint32_t funcFilter = 0;
    sptr<IRemoteObject> remote;
    // Reading stops at the first missing field, and the request is refused before the
    // implementation sees partly filled arguments. The object comes last, as in the proxy.
    if (!data.ReadUint32(clientId) || !data.ReadUint32(funcFilter) || !data.ReadRemoteObject(remote)) {
        KIV_STUB_LOGE("KivInterfaceStub: truncated RegisterKivCallback request");
        return HDF_ERR_INVALID_PARAM;
    }
    // A null callback reaches the implementation, which refuses it with its own log line.
    return impl->RegisterKivCallback(clientId, funcFilter, KivCallbackFromObject(remote));
}

int32_t KivInterfaceStub::KivInterfaceStubUnregisterKivCallback(MessageParcel &data, MessageParcel &reply,
                                                                const sptr<IKivInterface> &impl)
{
    (void)reply;
    uint32_t clientId = 0;
    // The id is the only argument. Without this check a truncated request would go on with
    // clientId still at 0.
    if (!data.ReadUint32(clientId)) {
        KIV_STUB_LOGE("KivInterfaceStub: truncated UnregisterKivCallback request");
        return HDF_ERR_INVALID_PARAM;
    }
    // The implementation's status goes back unchanged, so the client sees its exact error code.
    return impl->UnregisterKivCallback(clientId);
}

int32_t KivInterfaceStub::KivInterfaceStubSendKivMsg(MessageParcel &data, MessageParcel &reply,
                                                     const sptr<IKivInterface> &impl)
{
    (void)reply;
    uint32_t clientId = 0;
    std::vector<uint8_t> msgData;
    uint32_t msgLen = 0;
    // msgLen travels apart from the size stored with the vector. Both reach the implementation as
    // received, and any comparison is left to it.
    if (!data.ReadUint32(clientId) || !data.ReadUInt8Vector(&msgData) || !data.ReadUint32(msgLen)) {
        KIV_STUB_LOGE("KivInterfaceStub: truncated SendKivMsg request");
        return HDF_ERR_INVALID_PARAM;
    }
    return impl->SendKivMsg(clientId, msgData, msgLen);
}

} // namespace V1_0
} // namespace Kiv
} // namespace HDI
} // namespace OHOS
