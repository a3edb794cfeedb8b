/*
 * The driver framework's data buffer. A plain buffer holds bytes of its own; an IPC buffer wraps
 * a MessageParcel (see hdf_sbuf_ipc.h), and only that kind converts back to a parcel.
 */
#ifndef KIV_PLATFORM_HDF_SBUF_H
#define KIV_PLATFORM_HDF_SBUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct HdfSBuf;

struct HdfSBuf *HdfSbufObtainDefaultSize(void);
void HdfSbufRecycle(struct HdfSBuf *sbuf);
int HdfSbufWriteUint32(struct HdfSBuf *sbuf, uint32_t value);
int HdfSbufReadUint32(struct HdfSBuf *sbuf, uint32_t *value);
int HdfSbufWriteBuffer(struct HdfSBuf *sbuf, const void *data, uint32_t size);
size_t HdfSbufGetDataSize(const struct HdfSBuf *sbuf);

#ifdef __cplusplus
}
#endif

#endif
