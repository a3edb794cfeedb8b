/*
 * Backs one buffer interface with either a borrowed message parcel or a byte vector of its own.
 * ParcelToSbuf sets up the first and HdfSbufObtainDefaultSize the second, and the read, write and
 * size calls then branch on the parcel pointer. Own bytes are appended at the end and read from a
 * cursor, so values must be read in the order they were written.
 */
#include "hdf_sbuf.h"

#include <new>
#include <vector>

#include "hdf_base.h"
#include "hdf_sbuf_ipc.h"
#include "ipc/ipc_log.h"

struct HdfSBuf {
    // Set for a buffer that wraps a parcel (requests that came over IPC).
    OHOS::MessageParcel *parcel = nullptr;
    std::vector<uint8_t> bytes;
    size_t readPos = 0;
};

struct HdfSBuf *HdfSbufObtainDefaultSize(void)
{
    auto *sbuf = new (std::nothrow) HdfSBuf();
    if (sbuf == nullptr) {
        IPC_LOGE("HdfSbufObtainDefaultSize: allocation failed");
    }
    return sbuf;
}

void HdfSbufRecycle(struct HdfSBuf *sbuf)
{
    // Only the wrapper goes: a wrapped parcel stays with its owner and must outlive the wrapper's
    // use.
    delete sbuf;
}

int HdfSbufWriteUint32(struct HdfSBuf *sbuf, uint32_t value)
{
    if (sbuf == nullptr) {
        return HDF_ERR_INVALID_PARAM;
    }
    if (sbuf->parcel != nullptr) {
        return sbuf->parcel->WriteUint32(value) ? HDF_SUCCESS : HDF_FAILURE;
    }
    // Lowest byte first whatever the CPU's order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        sbuf->bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return HDF_SUCCESS;
}

int HdfSbufReadUint32(struct HdfSBuf *sbuf, uint32_t *value)
{
    if (sbuf == nullptr || value == nullptr) {
        return HDF_ERR_INVALID_PARAM;
    }
    if (sbuf->parcel != nullptr) {
        return sbuf->parcel->ReadUint32(*value) ? HDF_SUCCESS : HDF_FAILURE;
    }
    // The cursor never passes the end, so the subtraction cannot wrap. With 6 bytes and the cursor
    // at 4, the read fails and moves nothing.
    if (sbuf->bytes.size() - sbuf->readPos < 4) {
        return HDF_FAILURE;
    }
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        out |= static_cast<uint32_t>(sbuf->bytes[sbuf->readPos + i]) << (8 * i);
    }
    sbuf->readPos += 4;
    *value = out;
    return HDF_SUCCESS;
}

int HdfSbufWriteBuffer(struct HdfSBuf *sbuf, const void *data, uint32_t size)
{
    if (sbuf == nullptr || (data == nullptr && size > 0)) {
        return HDF_ERR_INVALID_PARAM;
    }
    if (sbuf->parcel != nullptr) {
        return sbuf->parcel->WriteBuffer(data, size) ? HDF_SUCCESS : HDF_FAILURE;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    // No length is stored with the bytes.
    sbuf->bytes.insert(sbuf->bytes.end(), bytes, bytes + size);
    return HDF_SUCCESS;
}

size_t HdfSbufGetDataSize(const struct HdfSBuf *sbuf)
{
    if (sbuf == nullptr) {
        return 0;
    }
    // For own bytes this is the total written, including what has already been read.
    return sbuf->parcel != nullptr ? sbuf->parcel->GetDataSize() : sbuf->bytes.size();
}

struct HdfSBuf *ParcelToSbuf(OHOS::MessageParcel *parcel)
{
    if (parcel == nullptr) {
        IPC_LOGE("ParcelToSbuf: null parcel");
        return nullptr;
    }
    auto *sbuf = new (std::nothrow) HdfSBuf();
    if (sbuf == nullptr) {
        IPC_LOGE("ParcelToSbuf: allocation failed");
        return nullptr;
    }
    sbuf->parcel = parcel;
    return sbuf;
}

int32_t SbufToParcel(struct HdfSBuf *sbuf, OHOS::MessageParcel **parcel)
{
    if (sbuf == nullptr || parcel == nullptr || sbuf->parcel == nullptr) {
        return HDF_ERR_INVALID_PARAM;
    }
    *parcel = sbuf->parcel;
    return HDF_SUCCESS;
}
