/*
 * The argument and result buffer of a remote call: little-endian integers, byte vectors,
 * strings, interface tokens and remote objects. Every read is bounds-checked: a read past the
 * end fails, leaves the read position where it was and marks the parcel as failed.
 */
#ifndef KIV_PLATFORM_MESSAGE_PARCEL_H
#define KIV_PLATFORM_MESSAGE_PARCEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "refbase.h"

namespace OHOS {

class IRemoteObject;

class MessageParcel {
public:
    MessageParcel() = default;
    ~MessageParcel() = default;
    MessageParcel(const MessageParcel &) = delete;
    MessageParcel &operator=(const MessageParcel &) = delete;

    bool WriteBool(bool value);
    bool WriteInt8(int8_t value);
    bool WriteUint8(uint8_t value);
    bool WriteInt16(int16_t value);
    bool WriteUint16(uint16_t value);
    bool WriteInt32(int32_t value);
    bool WriteUint32(uint32_t value);
    bool WriteInt64(int64_t value);
    bool WriteUint64(uint64_t value);
    // Raw bytes without a length; the reader must know the size.
    bool WriteBuffer(const void *data, size_t size);
    // A 32-bit count followed by the bytes.
    bool WriteUInt8Vector(const std::vector<uint8_t> &value);
    bool WriteString(const std::string &value);
    bool WriteString16(const std::u16string &value);
    bool WriteInterfaceToken(const std::u16string &name);
    // A null object is written as such and read back as null.
    bool WriteRemoteObject(const sptr<IRemoteObject> &object);

    bool ReadBool(bool &value);
    bool ReadInt8(int8_t &value);
    bool ReadUint8(uint8_t &value);
    bool ReadInt16(int16_t &value);
    bool ReadUint16(uint16_t &value);
    bool ReadInt32(int32_t &value);
    bool ReadUint32(uint32_t &value);
    bool ReadInt64(int64_t &value);
    bool ReadUint64(uint64_t &value);
    // Valid until the parcel changes; null when fewer than size bytes remain.
    const uint8_t *ReadBuffer(size_t size);
    bool ReadUInt8Vector(std::vector<uint8_t> *value);
    bool ReadString(std::string &value);
    bool ReadString16(std::u16string &value);
    // Empty string when the token is missing or truncated.
    std::u16string ReadInterfaceToken();
    // True with a null object for a written null; false on truncation or a bad object entry.
    bool ReadRemoteObject(sptr<IRemoteObject> &object);
    sptr<IRemoteObject> ReadRemoteObject();

    // Raw view for the transport.
    const uint8_t *GetData() const { return m_data.data(); }
    size_t GetDataSize() const { return m_data.size(); }
    size_t GetReadPosition() const { return m_readPos; }
    size_t GetReadableBytes() const { return m_data.size() - m_readPos; }
    bool RewindRead(size_t position);
    // True once any read has failed.
    bool HasReadError() const { return m_readError; }
    // Empties the parcel; its room stays for the next contents.
    void ClearData();
    // Empties the parcel and gives its room back.
    void FreeData();
    size_t GetDataCapacity() const { return m_data.capacity(); }

    // The remote objects, in the order written; the transport turns them into handles.
    const std::vector<sptr<IRemoteObject>> &GetObjects() const { return m_objects; }
    // Replaces the contents (transport side); objects are in the order of their entries.
    bool SetContents(const uint8_t *data, size_t size, std::vector<sptr<IRemoteObject>> objects);

    // Largest parcel accepted (what the transport carries in several frames); bigger writes fail.
    static constexpr size_t MAX_PARCEL_SIZE = 16U * 1024U * 1024U;

private:
    bool WriteBytes(const void *data, size_t size);
    bool ReadBytes(void *out, size_t size);
    template <typename T> bool WriteLe(T value);
    template <typename T> bool ReadLe(T &value);

    std::vector<uint8_t> m_data;
    size_t m_readPos = 0;
    bool m_readError = false;
    std::vector<sptr<IRemoteObject>> m_objects;
};

} // namespace OHOS

#endif
