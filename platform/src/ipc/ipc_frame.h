/*
 * Transport framing: one frame per SOCK_SEQPACKET message, a 24-byte little-endian head
 * (kind, flags, reserved, transaction id, target handle, command code, status, payload length)
 * followed by the payload. A request/reply payload is an object table and the parcel bytes.
 */
#ifndef KIV_PLATFORM_IPC_FRAME_H
#define KIV_PLATFORM_IPC_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipc_types.h"

namespace OHOS {
namespace IpcFrame {

enum Kind : uint8_t {
    KIND_REQUEST = 1,
    KIND_REPLY = 2,
    // The sender dropped its proxy for handle; code carries how many imports it gives back.
    KIND_RELEASE = 3,
};
constexpr uint8_t FLAG_ONEWAY = 0x01;

struct Head {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint32_t txId = 0;
    uint32_t handle = 0;
    uint32_t code = 0;
    int32_t status = 0;
    uint32_t payloadLen = 0;
};

constexpr size_t HEAD_SIZE = 24;
constexpr size_t MAX_PAYLOAD = IPC_MAX_FRAME_SIZE - HEAD_SIZE;

// An object in a parcel: a handle of the sending side (a proxy for the receiver), or a handle the
// receiver exported earlier coming back to it.
struct ObjectRef {
    uint32_t handle = 0;
    uint32_t owner = 0;
};
constexpr uint32_t OWNER_SENDER = 0;
constexpr uint32_t OWNER_RECEIVER = 1;
constexpr size_t MAX_OBJECTS = 64;

void EncodeHead(const Head &head, uint8_t out[HEAD_SIZE]);
// Checks a whole received frame; on failure names what is wrong in *reason.
bool DecodeFrame(const uint8_t *data, size_t size, Head &head, const char **reason);

// Object table then parcel bytes; false when the payload would exceed MAX_PAYLOAD.
bool EncodePayload(const std::vector<ObjectRef> &objects, const uint8_t *parcel, size_t parcelSize,
                   std::vector<uint8_t> &out);
// An empty payload is an empty parcel without objects.
bool DecodePayload(const uint8_t *data, size_t size, std::vector<ObjectRef> &objects, const uint8_t **parcel,
                   size_t *parcelSize, const char **reason);

} // namespace IpcFrame
} // namespace OHOS

#endif
