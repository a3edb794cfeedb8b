#ifndef KIV_DRIVER_KIV_SERVICE_DRIVER_H
#define KIV_DRIVER_KIV_SERVICE_DRIVER_H

#include "hdf_device_desc.h"
#include "iremote_object.h"
#include "refbase.h"

// One per bound device, between Bind and Release. ioService comes first: the device object's
// service pointer points at it.
struct HdfKivInterfaceHost {
    struct IDeviceIoService ioService;
    OHOS::sptr<OHOS::IRemoteObject> stub;
};

extern "C" {
// The driver entry the host finds through driverDesc.
extern struct HdfDriverEntry g_kivinterfaceDriverEntry;
// What the host looks up: the address of g_kivinterfaceDriverEntry.
extern const struct HdfDriverEntry *const driverDesc;
}

int32_t HdfKivInterfaceDriverBind(struct HdfDeviceObject *deviceObject);
int32_t HdfKivInterfaceDriverInit(struct HdfDeviceObject *deviceObject);
void HdfKivInterfaceDriverRelease(struct HdfDeviceObject *deviceObject);
int32_t KivInterfaceDriverDispatch(struct HdfDeviceIoClient *client, int cmdId, struct HdfSBuf *data,
                                   struct HdfSBuf *reply);

#endif
