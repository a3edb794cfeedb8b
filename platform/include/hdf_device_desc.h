/*
 * The driver framework's records: the driver entry a driver library exports, the device object
 * the host binds it to, and the device I/O service through which requests reach the driver.
 */
#ifndef KIV_PLATFORM_HDF_DEVICE_DESC_H
#define KIV_PLATFORM_HDF_DEVICE_DESC_H

#include <stdint.h>

#include "hdf_base.h"
#include "hdf_sbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct HdfObject {
    int32_t objectId;
};

struct HdfDeviceObject;

struct HdfDeviceIoClient {
    struct HdfDeviceObject *device;
    void *priv;
};

struct IDeviceIoService {
    struct HdfObject object;
    int32_t (*Open)(struct HdfDeviceIoClient *client);
    int32_t (*Dispatch)(struct HdfDeviceIoClient *client, int cmdId, struct HdfSBuf *data, struct HdfSBuf *reply);
    void (*Release)(struct HdfObject *service);
};

struct HdfDeviceObject {
    // Set by the driver's Bind; points at the driver's I/O service.
    struct IDeviceIoService *service;
    const char *property;
    void *priv;
};

struct HdfDriverEntry {
    int32_t moduleVersion;
    const char *moduleName;
    int32_t (*Bind)(struct HdfDeviceObject *deviceObject);
    int32_t (*Init)(struct HdfDeviceObject *deviceObject);
    void (*Release)(struct HdfDeviceObject *deviceObject);
};

#ifdef __cplusplus
}
#endif

// Exports the driver entry under the name the host looks up ("driverDesc").
#ifdef __cplusplus
#define HDF_INIT(module) \
    extern "C" __attribute__((visibility("default"))) const struct HdfDriverEntry *const driverDesc = &(module)
#else
#define HDF_INIT(module) \
    __attribute__((visibility("default"))) const struct HdfDriverEntry *const driverDesc = &(module)
#endif

#endif
