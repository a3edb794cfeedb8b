/* Status values of remote calls; negative so that they never clash with a method's own result. */
#ifndef KIV_PLATFORM_IPC_TYPES_H
#define KIV_PLATFORM_IPC_TYPES_H

#include <cstdint>

namespace OHOS {

enum IpcStatus : int32_t {
    ERR_NONE = 0,
    IPC_ERR_INVALID_DATA = -1001,     // parcel or frame could not be read or written
    IPC_ERR_DEAD_OBJECT = -1002,      // the peer is gone (or was given up after a missed reply)
    IPC_ERR_TIMED_OUT = -1003,        // no reply within the wait time
    IPC_ERR_UNKNOWN_OBJECT = -1004,   // the target handle is not known to the peer
    IPC_ERR_UNKNOWN_CODE = -1005,     // the target does not know the command code
    IPC_ERR_FRAME_TOO_LARGE = -1006,  // the frame or message would exceed its limit
    IPC_ERR_NO_MEMORY = -1007,
    IPC_ERR_BUSY = -1009,             // the peer has too many requests in flight
};

// Largest frame on a connection, head included.
constexpr uint32_t IPC_MAX_FRAME_SIZE = 256U * 1024U;
// Largest message (object table and parcel bytes) carried in several frames.
constexpr uint32_t IPC_MAX_MESSAGE_SIZE = 16U * 1024U * 1024U;

} // namespace OHOS

#endif
