/*
 * Converts frame heads and message payloads to little-endian bytes and back, keeping no state
 * between calls. Outgoing, EncodePayload joins the object table and the parcel bytes, and
 * EncodeHead writes the head. Incoming, DecodeFrame checks one received frame as a whole, and
 * DecodePayload splits a payload without copying the parcel. A split message must be joined first,
 * because its object table stands only at the start.
 */
#include "ipc_frame.h"

namespace OHOS {
namespace IpcFrame {

namespace {
void PutU32(uint8_t *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t GetU32(const uint8_t *in)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

constexpr size_t OBJECT_ENTRY_SIZE = 8;
} // namespace

void EncodeHead(const Head &head, uint8_t out[HEAD_SIZE])
{
    out[0] = head.kind;
    out[1] = head.flags;
    out[2] = 0;
    out[3] = 0;
    PutU32(out + 4, head.txId);
    PutU32(out + 8, head.handle);
    PutU32(out + 12, head.code);
    // A negative status travels as its two's complement bits, -1 as 0xFFFFFFFF, and DecodeFrame
    // casts it back.
    PutU32(out + 16, static_cast<uint32_t>(head.status));
    PutU32(out + 20, head.payloadLen);
}

bool DecodeFrame(const uint8_t *data, size_t size, Head &head, const char **reason)
{
    if (data == nullptr || size < HEAD_SIZE) {
        *reason = "shorter than the frame head";
        return false;
    }
    if (size > IPC_MAX_FRAME_SIZE) {
        *reason = "larger than the frame limit";
        return false;
    }
    head.kind = data[0];
    head.flags = data[1];
    head.txId = GetU32(data + 4);
    head.handle = GetU32(data + 8);
    head.code = GetU32(data + 12);
    head.status = static_cast<int32_t>(GetU32(data + 16));
    head.payloadLen = GetU32(data + 20);
    if (head.kind != KIND_REQUEST && head.kind != KIND_REPLY && head.kind != KIND_RELEASE) {
        *reason = "unknown frame kind";
        return false;
    }
    if ((head.flags & ~KNOWN_FLAGS) != 0 || data[2] != 0 || data[3] != 0) {
        *reason = "unknown flags or reserved bits set";
        return false;
    }
    // The size check at the top keeps this subtraction from wrapping; a 30-byte frame must
    // announce exactly 6 payload bytes.
    if (head.payloadLen != size - HEAD_SIZE) {
        *reason = "payload length does not match the frame size";
        return false;
    }
    if (head.kind == KIND_RELEASE && (head.flags & FLAG_MORE) != 0) {
        *reason = "release frame marked as split";
        return false;
    }
    if (head.kind != KIND_RELEASE && (head.flags & FLAG_ONEWAY) == 0 && head.txId == 0) {
        *reason = "synchronous frame without transaction id";
        return false;
    }
    return true;
}

bool EncodePayload(const std::vector<ObjectRef> &objects, const uint8_t *parcel, size_t parcelSize,
                   std::vector<uint8_t> &out)
{
    if (objects.size() > MAX_OBJECTS) {
        return false;
    }
    size_t tableSize = 4 + objects.size() * OBJECT_ENTRY_SIZE;
    // Subtracting from the limit, instead of adding the two sizes, cannot overflow. With two
    // objects the table takes 4 + 2 * 8 = 20 bytes, so the parcel starts at offset 20.
    if (parcelSize > MAX_MESSAGE_PAYLOAD || tableSize > MAX_MESSAGE_PAYLOAD - parcelSize) {
        return false;
    }
    out.resize(tableSize + parcelSize);
    PutU32(out.data(), static_cast<uint32_t>(objects.size()));
    size_t at = 4;
    for (const auto &ref : objects) {
        PutU32(out.data() + at, ref.handle);
        PutU32(out.data() + at + 4, ref.owner);
        at += OBJECT_ENTRY_SIZE;
    }
    for (size_t i = 0; i < parcelSize; ++i) {
        out[at + i] = parcel[i];
    }
    return true;
}

// On success *parcel points into data and is valid only as long as that buffer; after an unknown
// owner, objects still holds the entries read before it.
bool DecodePayload(const uint8_t *data, size_t size, std::vector<ObjectRef> &objects, const uint8_t **parcel,
                   size_t *parcelSize, const char **reason)
{
    objects.clear();
    if (size == 0) {
        *parcel = nullptr;
        *parcelSize = 0;
        return true;
    }
    if (size < 4) {
        *reason = "truncated object table";
        return false;
    }
    uint32_t count = GetU32(data);
    if (count > MAX_OBJECTS) {
        *reason = "too many objects";
        return false;
    }
    // The cap on count keeps the table to at most 4 + 64 * 8 = 516 bytes.
    size_t tableSize = 4 + static_cast<size_t>(count) * OBJECT_ENTRY_SIZE;
    if (tableSize > size) {
        *reason = "truncated object table";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *entry = data + 4 + static_cast<size_t>(i) * OBJECT_ENTRY_SIZE;
        ObjectRef ref {GetU32(entry), GetU32(entry + 4)};
        if (ref.owner != OWNER_SENDER && ref.owner != OWNER_RECEIVER) {
            *reason = "unknown object owner";
            return false;
        }
        objects.push_back(ref);
    }
    *parcel = data + tableSize;
    *parcelSize = size - tableSize;
    return true;
}

} // namespace IpcFrame
} // namespace OHOS
