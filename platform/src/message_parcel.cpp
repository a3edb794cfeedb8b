/*
 * Serialises values into a growing byte buffer and reads them back in the same order from a
 * separate read position. Integers go through WriteLe and ReadLe without padding; strings and
 * vectors put a 32-bit element count in front. Remote objects stay in a side table and the bytes
 * carry just an index, so both parts must travel together, as SetContents takes them. A read that
 * runs past the end fails and sets m_readError, which stays set until ClearData.
 */
#include "message_parcel.h"

#include <algorithm>
#include <type_traits>

#include "iremote_object.h"
#include "securec.h"

namespace OHOS {

namespace {
// Marks a written null object in place of an object index.
constexpr uint32_t NULL_OBJECT_INDEX = 0xFFFFFFFFU;
// What a parcel first allocates: an interface token, a few integers and a short message.
constexpr size_t FIRST_CAPACITY = 256;
} // namespace

bool MessageParcel::WriteBytes(const void *data, size_t size)
{
    if (size == 0) {
        return true;
    }
    // Subtracting from the limit instead of adding the two sizes avoids wrap-around, and the size
    // test before it keeps the subtraction from going below zero.
    if (data == nullptr || size > MAX_PARCEL_SIZE || m_data.size() > MAX_PARCEL_SIZE - size) {
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (m_data.capacity() == 0) {
        // A call's parcel is written a few bytes at a time: start with room for a typical one
        // (the vector doubles from there) instead of growing from one byte.
        m_data.reserve(std::max(size, FIRST_CAPACITY));
    }
    m_data.insert(m_data.end(), bytes, bytes + size);
    return true;
}

bool MessageParcel::ReadBytes(void *out, size_t size)
{
    // A short read consumes nothing: with 3 bytes left, ReadInt32 fails and those 3 bytes remain
    // readable.
    if (size > GetReadableBytes()) {
        m_readError = true;
        return false;
    }
    if (size > 0 && memcpy_s(out, size, m_data.data() + m_readPos, size) != EOK) {
        m_readError = true;
        return false;
    }
    m_readPos += size;
    return true;
}

// Shifts the bytes out lowest first, so the layout does not depend on the host's byte order:
// 0x01020304 is stored as 04 03 02 01. The unsigned copy keeps a negative value's sign out of the
// shifts.
template <typename T> bool MessageParcel::WriteLe(T value)
{
    using U = std::make_unsigned_t<T>;
    U raw = static_cast<U>(value);
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
    }
    return WriteBytes(bytes, sizeof(T));
}

template <typename T> bool MessageParcel::ReadLe(T &value)
{
    using U = std::make_unsigned_t<T>;
    uint8_t bytes[sizeof(T)];
    if (!ReadBytes(bytes, sizeof(T))) {
        return false;
    }
    U raw = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to U before the shift; as a plain int, the shifts of 32 and more for
        // 64-bit values would be undefined.
        raw = static_cast<U>(raw | (static_cast<U>(bytes[i]) << (8 * i)));
    }
    value = static_cast<T>(raw);
    return true;
}

bool MessageParcel::WriteBool(bool value) { return WriteLe<uint8_t>(value ? 1 : 0); }
bool MessageParcel::WriteInt8(int8_t value) { return WriteLe(value); }
bool MessageParcel::WriteUint8(uint8_t value) { return WriteLe(value); }
bool MessageParcel::WriteInt16(int16_t value) { return WriteLe(value); }
bool MessageParcel::WriteUint16(uint16_t value) { return WriteLe(value); }
bool MessageParcel::WriteInt32(int32_t value) { return WriteLe(value); }
bool MessageParcel::WriteUint32(uint32_t value) { return WriteLe(value); }
bool MessageParcel::WriteInt64(int64_t value) { return WriteLe(value); }
bool MessageParcel::WriteUint64(uint64_t value) { return WriteLe(value); }

bool MessageParcel::WriteBuffer(const void *data, size_t size)
{
    return WriteBytes(data, size);
}

bool MessageParcel::WriteUInt8Vector(const std::vector<uint8_t> &value)
{
    if (value.size() > MAX_PARCEL_SIZE) {
        return false;
    }
    // If the count fits but the bytes do not, the resize below takes the count out again, so a
    // failed write leaves the contents as they were.
    size_t mark = m_data.size();
    if (WriteUint32(static_cast<uint32_t>(value.size())) && WriteBytes(value.data(), value.size())) {
        return true;
    }
    m_data.resize(mark);
    return false;
}

bool MessageParcel::WriteString(const std::string &value)
{
    if (value.size() > MAX_PARCEL_SIZE) {
        return false;
    }
    size_t mark = m_data.size();
    if (WriteUint32(static_cast<uint32_t>(value.size())) && WriteBytes(value.data(), value.size())) {
        return true;
    }
    m_data.resize(mark);
    return false;
}

bool MessageParcel::WriteString16(const std::u16string &value)
{
    // The count is in 16-bit units, two bytes each, hence half the limit. A two-unit string takes
    // 4 + 4 = 8 bytes.
    if (value.size() > MAX_PARCEL_SIZE / 2) {
        return false;
    }
    size_t mark = m_data.size();
    bool ok = WriteUint32(static_cast<uint32_t>(value.size()));
    for (size_t i = 0; ok && i < value.size(); ++i) {
        ok = WriteUint16(static_cast<uint16_t>(value[i]));
    }
    if (!ok) {
        m_data.resize(mark);
    }
    return ok;
}

bool MessageParcel::WriteInterfaceToken(const std::u16string &name)
{
    return WriteString16(name);
}

bool MessageParcel::WriteRemoteObject(const sptr<IRemoteObject> &object)
{
    if (object == nullptr) {
        return WriteUint32(NULL_OBJECT_INDEX);
    }
    // The index is the table's size before the push, so the first object gets 0. The push comes
    // second, so a failed write adds no object.
    if (!WriteUint32(static_cast<uint32_t>(m_objects.size()))) {
        return false;
    }
    m_objects.push_back(object);
    return true;
}

bool MessageParcel::ReadBool(bool &value)
{
    uint8_t raw = 0;
    if (!ReadLe(raw)) {
        return false;
    }
    // Any nonzero byte reads as true, though WriteBool writes just 0 or 1.
    value = raw != 0;
    return true;
}

bool MessageParcel::ReadInt8(int8_t &value) { return ReadLe(value); }
bool MessageParcel::ReadUint8(uint8_t &value) { return ReadLe(value); }
bool MessageParcel::ReadInt16(int16_t &value) { return ReadLe(value); }
bool MessageParcel::ReadUint16(uint16_t &value) { return ReadLe(value); }
bool MessageParcel::ReadInt32(int32_t &value) { return ReadLe(value); }
bool MessageParcel::ReadUint32(uint32_t &value) { return ReadLe(value); }
bool MessageParcel::ReadInt64(int64_t &value) { return ReadLe(value); }
bool MessageParcel::ReadUint64(uint64_t &value) { return ReadLe(value); }

const uint8_t *MessageParcel::ReadBuffer(size_t size)
{
    if (size > GetReadableBytes()) {
        m_readError = true;
        return nullptr;
    }
    // Points into the parcel without a copy, so it holds only until the contents are changed or
    // freed.
    const uint8_t *at = m_data.data() + m_readPos;
    m_readPos += size;
    return at;
}

bool MessageParcel::ReadUInt8Vector(std::vector<uint8_t> *value)
{
    size_t mark = m_readPos;
    uint32_t count = 0;
    if (value == nullptr || !ReadUint32(count)) {
        m_readError = true;
        return false;
    }
    const uint8_t *bytes = ReadBuffer(count);
    if (bytes == nullptr) {
        // Goes back to before the count, so a failed read consumes nothing; m_readError stays set.
        m_readPos = mark;
        return false;
    }
    value->assign(bytes, bytes + count);
    return true;
}

bool MessageParcel::ReadString(std::string &value)
{
    size_t mark = m_readPos;
    uint32_t count = 0;
    if (!ReadUint32(count)) {
        return false;
    }
    const uint8_t *bytes = ReadBuffer(count);
    if (bytes == nullptr) {
        m_readPos = mark;
        return false;
    }
    value.assign(reinterpret_cast<const char *>(bytes), count);
    return true;
}

bool MessageParcel::ReadString16(std::u16string &value)
{
    size_t mark = m_readPos;
    uint32_t count = 0;
    if (!ReadUint32(count)) {
        return false;
    }
    // Checked before the reserve, so a false count cannot cause a huge allocation, and the unit
    // reads below cannot run short. With 10 bytes left, a count of 5 passes and 6 fails.
    if (count > GetReadableBytes() / 2) {
        m_readPos = mark;
        m_readError = true;
        return false;
    }
    std::u16string out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t unit = 0;
        (void)ReadUint16(unit);
        out.push_back(static_cast<char16_t>(unit));
    }
    value.swap(out);
    return true;
}

std::u16string MessageParcel::ReadInterfaceToken()
{
    std::u16string name;
    if (!ReadString16(name)) {
        // An empty name is also a valid result; a failure differs by having set m_readError.
        return std::u16string();
    }
    return name;
}

bool MessageParcel::ReadRemoteObject(sptr<IRemoteObject> &object)
{
    size_t mark = m_readPos;
    uint32_t index = 0;
    if (!ReadUint32(index)) {
        return false;
    }
    if (index == NULL_OBJECT_INDEX) {
        object = nullptr;
        return true;
    }
    // The index comes from the bytes, so it may not match the table that arrived with them.
    if (index >= m_objects.size()) {
        m_readPos = mark;
        m_readError = true;
        return false;
    }
    object = m_objects[index];
    return true;
}

sptr<IRemoteObject> MessageParcel::ReadRemoteObject()
{
    // A written null and a failed read both leave this null; the overload with a bool result tells
    // them apart.
    sptr<IRemoteObject> object;
    (void)ReadRemoteObject(object);
    return object;
}

bool MessageParcel::RewindRead(size_t position)
{
    // A position equal to the size is allowed and leaves nothing to read. Rewinding does not clear
    // m_readError.
    if (position > m_data.size()) {
        return false;
    }
    m_readPos = position;
    return true;
}

void MessageParcel::ClearData()
{
    m_data.clear();
    m_objects.clear();
    m_readPos = 0;
    m_readError = false;
}

void MessageParcel::FreeData()
{
    ClearData();
    // clear keeps the vectors' capacity for the next use; swapping with empty temporaries gives
    // the memory back.
    std::vector<uint8_t>().swap(m_data);
    std::vector<sptr<IRemoteObject>>().swap(m_objects);
}

bool MessageParcel::SetContents(const uint8_t *data, size_t size, std::vector<sptr<IRemoteObject>> objects)
{
    // Checked before ClearData, so refused input leaves the earlier contents in place.
    if (size > MAX_PARCEL_SIZE || (data == nullptr && size > 0)) {
        return false;
    }
    ClearData();
    if (size > 0) {
        m_data.assign(data, data + size);
    }
    m_objects = std::move(objects);
    return true;
}

} // namespace OHOS
