/*
 * Transport framing: one frame per SOCK_SEQPACKET message, a 24-byte little-endian head
 * (kind, flags, reserved, transaction id, target handle, command code, status, payload length)
 * followed by the payload. A request/reply payload is an object table and the parcel bytes.
 *
 * A message whose payload exceeds one frame (MAX_PAYLOAD) travels as consecutive frames with
 * identical heads apart from the payload length; every frame but the last has FLAG_MORE set,
 * and the message's payload is the frames' payloads joined in order. The sender writes the
 * frames of one message back to back (no other frame of that connection in between), so a
 * receiver assembles one message at a time; all of it is at most IPC_MAX_MESSAGE_SIZE. Release
 * frames are never split.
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
// More frames of the same message follow.
constexpr uint8_t FLAG_MORE = 0x02;
// A request made from inside the serving of one of the receiver's calls to the sender.
constexpr uint8_t FLAG_NESTED = 0x04;
constexpr uint8_t KNOWN_FLAGS = FLAG_ONEWAY | FLAG_MORE | FLAG_NESTED;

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
// Payload of one frame, and of one message (several frames).
constexpr size_t MAX_PAYLOAD = IPC_MAX_FRAME_SIZE - HEAD_SIZE;
constexpr size_t MAX_MESSAGE_PAYLOAD = IPC_MAX_MESSAGE_SIZE;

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

// Object table then parcel bytes; false when the payload would exceed MAX_MESSAGE_PAYLOAD.
bool EncodePayload(const std::vector<ObjectRef> &objects, const uint8_t *parcel, size_t parcelSize,
                   std::vector<uint8_t> &out);
// An empty payload is an empty parcel without objects.
bool DecodePayload(const uint8_t *data, size_t size, std::vector<ObjectRef> &objects, const uint8_t **parcel,
                   size_t *parcelSize, const char **reason);

} // namespace IpcFrame
} // namespace OHOS

#endif
