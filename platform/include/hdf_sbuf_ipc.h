/* Conversions between HdfSBuf and MessageParcel for requests that arrive over IPC. */
#ifndef KIV_PLATFORM_HDF_SBUF_IPC_H
#define KIV_PLATFORM_HDF_SBUF_IPC_H

#include "hdf_sbuf.h"
#include "message_parcel.h"

// A buffer that wraps parcel without owning it; recycle it before the parcel goes. Null for a null parcel.
struct HdfSBuf *ParcelToSbuf(OHOS::MessageParcel *parcel);
// HDF_SUCCESS with the wrapped parcel, HDF_ERR_INVALID_PARAM for a null or plain buffer.
int32_t SbufToParcel(struct HdfSBuf *sbuf, OHOS::MessageParcel **parcel);

#endif
