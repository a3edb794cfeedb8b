/*
 * Plugs the HDI service into the HDF driver framework. Loading the library registers a constructor
 * for the interface stub; Bind creates the service, has it wrapped in a stub and hangs a host
 * record on the device object. Init starts the work behind it, and Dispatch turns HDF buffers into
 * parcels and forwards them to the stub. Release frees the host record. Bind must have succeeded
 * before Dispatch can do anything, since the stub is reached through that record.
 */
#include "driver/kiv_service_driver.h"

#include <new>

#include "driver/kiv_hdi_service.h"
#include "driver/kiv_manager.h"
#include "hdf_sbuf_ipc.h"
#include "message_option.h"
#include "object_collector.h"
#include "utils/kiv_logger.h"
#include "v1_0/kiv_interface_stub.h"

using OHOS::HDI::Kiv::V1_0::IKivInterface;
using OHOS::HDI::Kiv::V1_0::KivInterfaceStub;

namespace {
constexpr int DISPATCH_WAIT_TIME = 8;

// Registers the stub constructor of the interface while the library is loaded.
class KivInterfaceGlue {
public:
    KivInterfaceGlue()
    {
        // Must happen before Bind, whose GetOrNewObject call looks the constructor up by the same
        // descriptor.
        m_registered = OHOS::HDI::ObjectCollector::GetInstance().ConstructorRegister(
            IKivInterface::GetDescriptor(), [](const OHOS::sptr<OHOS::HDI::HdiBase> &base) {
                // Only an implementation of this interface may be wrapped.
                OHOS::sptr<IKivInterface> impl(dynamic_cast<IKivInterface *>(base.GetRefPtr()));
                // An empty result travels back through GetOrNewObject and makes Bind fail with its
                // stub error.
                if (impl == nullptr) {
                    return OHOS::sptr<OHOS::IRemoteObject>();
                }
                return OHOS::sptr<OHOS::IRemoteObject>(new (std::nothrow) KivInterfaceStub(impl));
            });
    }
    ~KivInterfaceGlue()
    {
        // Unregisters only what this object registered. The lambda lives in this library, so a
        // registration left behind after an unload would point at code that is gone.
        if (m_registered) {
            OHOS::HDI::ObjectCollector::GetInstance().ConstructorUnRegister(IKivInterface::GetDescriptor());
        }
    }
    // A copy would unregister the same descriptor a second time when destroyed.
    KivInterfaceGlue(const KivInterfaceGlue &) = delete;
    KivInterfaceGlue &operator=(const KivInterfaceGlue &) = delete;

private:
    bool m_registered = false;
};

KivInterfaceGlue g_kivInterfaceGlue;

HdfKivInterfaceHost *HostOf(struct IDeviceIoService *service)
{
    // Holds only for the pointer Bind stored, and only while ioService is the first member: a
    // field placed before it would shift the result.
    return reinterpret_cast<HdfKivInterfaceHost *>(service);
}
} // namespace

// A missing device, service or stub gives HDF_ERR_INVALID_OBJECT, a buffer that cannot be turned
// into a parcel gives HDF_ERR_INVALID_PARAM, and otherwise the stub's own result is passed on.
int32_t KivInterfaceDriverDispatch(struct HdfDeviceIoClient *client, int cmdId, struct HdfSBuf *data,
                                   struct HdfSBuf *reply)
{
    if (client == nullptr || client->device == nullptr || client->device->service == nullptr) {
        KIV_LOGE("%s: invalid device io client", __func__);
        return HDF_ERR_INVALID_OBJECT;
    }
    HdfKivInterfaceHost *host = HostOf(client->device->service);
    if (host->stub == nullptr) {
        KIV_LOGE("%s: no stub object to dispatch", __func__);
        return HDF_ERR_INVALID_OBJECT;
    }
    // Synchronous, because the reply parcel must be filled by the time this function returns.
    OHOS::MessageOption option(OHOS::MessageOption::TF_SYNC, DISPATCH_WAIT_TIME);
    OHOS::MessageParcel *dataParcel = nullptr;
    OHOS::MessageParcel *replyParcel = nullptr;
    // The pointer is tested as well as the status because it is dereferenced below.
    if (SbufToParcel(data, &dataParcel) != HDF_SUCCESS || dataParcel == nullptr) {
        KIV_LOGE("%s: invalid data sbuf object to dispatch", __func__);
        return HDF_ERR_INVALID_PARAM;
    }
    if (SbufToParcel(reply, &replyParcel) != HDF_SUCCESS || replyParcel == nullptr) {
        KIV_LOGE("%s: invalid reply sbuf object to dispatch", __func__);
        return HDF_ERR_INVALID_PARAM;
    }
    return host->stub->SendRequest(static_cast<uint32_t>(cmdId), *dataParcel, *replyParcel, option);
}

// The service pointer is set as the last step, so a failed bind leaves the device object as it
// was.
int32_t HdfKivInterfaceDriverBind(struct HdfDeviceObject *deviceObject)
{
    KIV_LOGI("%s: driver bind start", __func__);
    if (deviceObject == nullptr) {
        KIV_LOGE("%s: invalid device object", __func__);
        return HDF_FAILURE;
    }
    // A raw pointer: each failure below has to delete it, and after success Release does.
    auto *host = new (std::nothrow) HdfKivInterfaceHost;
    if (host == nullptr) {
        KIV_LOGE("%s: failed to create create HdfKivInterfaceHost object", __func__);
        return HDF_FAILURE;
    }
    // Plain new leaves the C fields of ioService without a value, so the unused hooks are set to
    // null explicitly.
    host->ioService.object.objectId = 0;
    host->ioService.Dispatch = KivInterfaceDriverDispatch;
    host->ioService.Open = nullptr;
    host->ioService.Release = nullptr;
    OHOS::sptr<IKivInterface> service(new (std::nothrow) ZeKivService::KivHdiService());
    if (service == nullptr) {
        KIV_LOGE("%s: failed to get of implement service", __func__);
        delete host;
        return HDF_FAILURE;
    }
    host->stub = OHOS::HDI::ObjectCollector::GetInstance().GetOrNewObject(service, IKivInterface::GetDescriptor());
    if (host->stub == nullptr) {
        KIV_LOGE("%s: failed to get stub object", __func__);
        delete host;
        return HDF_FAILURE;
    }
    deviceObject->service = &host->ioService;
    return HDF_SUCCESS;
}

// Reports success whatever StartWork returns, so the driver stays loaded and a failed start shows
// in the log alone.
int32_t HdfKivInterfaceDriverInit(struct HdfDeviceObject *deviceObject)
{
    (void)deviceObject;
    KIV_LOGI("%s: driver init start", __func__);
    (void)ZeKivService::KivManager::GetInstance().StartWork();
    return HDF_SUCCESS;
}

void HdfKivInterfaceDriverRelease(struct HdfDeviceObject *deviceObject)
{
    KIV_LOGI("%s: driver release start", __func__);
    // Also makes a second release harmless, as the first one clears the service pointer.
    if (deviceObject == nullptr || deviceObject->service == nullptr) {
        return;
    }
    HdfKivInterfaceHost *host = HostOf(deviceObject->service);
    host->stub = nullptr;
    delete host;
    // The device object must not keep pointing at the freed record.
    deviceObject->service = nullptr;
}

extern "C" {
// The fields are filled by position. Bind and Init have the same signature, so swapping them would
// compile and run them in the wrong order.
__attribute__((visibility("default"))) struct HdfDriverEntry g_kivinterfaceDriverEntry = {
    1,
    "",
    HdfKivInterfaceDriverBind,
    HdfKivInterfaceDriverInit,
    HdfKivInterfaceDriverRelease,
};
}

// Publishes the entry's address as driverDesc, the symbol the host looks up.
HDF_INIT(g_kivinterfaceDriverEntry);
