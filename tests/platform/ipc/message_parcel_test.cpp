/*
 * Exercises MessageParcel as a byte buffer that is written at its end and read from a separate
 * position. Values have to be read in the order and with the types they were written, as each read
 * simply continues where the last one stopped. The other tests fix the byte layout, the behaviour
 * of reads on short or lying input, and the size limit. A refused read or write must leave the
 * parcel as it was.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "iremote_stub.h"
#include "message_parcel.h"

using OHOS::IPCObjectStub;
using OHOS::IRemoteObject;
using OHOS::MessageParcel;
using OHOS::sptr;

TEST(MessageParcel, RoundTripsEveryKind)
{
    MessageParcel p;
    sptr<IRemoteObject> object(new IPCObjectStub(u"x"));
    // The unsigned values lie above the signed range of their width, so a mix-up of signedness
    // shows: 250 read as int8_t would be -6.
    ASSERT_TRUE(p.WriteBool(true));
    ASSERT_TRUE(p.WriteInt8(-5));
    ASSERT_TRUE(p.WriteUint8(250));
    ASSERT_TRUE(p.WriteInt16(-30000));
    ASSERT_TRUE(p.WriteUint16(65000));
    ASSERT_TRUE(p.WriteInt32(-2000000000));
    ASSERT_TRUE(p.WriteUint32(4000000000U));
    ASSERT_TRUE(p.WriteInt64(-9000000000000LL));
    ASSERT_TRUE(p.WriteUint64(18000000000000000000ULL));
    ASSERT_TRUE(p.WriteUInt8Vector({1, 2, 3}));
    ASSERT_TRUE(p.WriteString("hello"));
    ASSERT_TRUE(p.WriteInterfaceToken(u"ohos.hdi.kiv.v1_0.IKivInterface"));
    ASSERT_TRUE(p.WriteRemoteObject(object));
    ASSERT_TRUE(p.WriteRemoteObject(nullptr));
    ASSERT_TRUE(p.WriteUInt8Vector({}));

    bool b = false;
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    std::vector<uint8_t> vec;
    std::string str;
    // The chain stops at the first failed read, so later reads never run on a shifted position.
    ASSERT_TRUE(p.ReadBool(b) && p.ReadInt8(i8) && p.ReadUint8(u8) && p.ReadInt16(i16) && p.ReadUint16(u16));
    ASSERT_TRUE(p.ReadInt32(i32) && p.ReadUint32(u32) && p.ReadInt64(i64) && p.ReadUint64(u64));
    EXPECT_EQ(b, true);
    EXPECT_EQ(i8, -5);
    EXPECT_EQ(u8, 250);
    EXPECT_EQ(i16, -30000);
    EXPECT_EQ(u16, 65000);
    EXPECT_EQ(i32, -2000000000);
    EXPECT_EQ(u32, 4000000000U);
    EXPECT_EQ(i64, -9000000000000LL);
    EXPECT_EQ(u64, 18000000000000000000ULL);
    ASSERT_TRUE(p.ReadUInt8Vector(&vec));
    EXPECT_EQ(vec, (std::vector<uint8_t> {1, 2, 3}));
    ASSERT_TRUE(p.ReadString(str));
    EXPECT_EQ(str, "hello");
    EXPECT_EQ(p.ReadInterfaceToken(), u"ohos.hdi.kiv.v1_0.IKivInterface");
    EXPECT_EQ(p.ReadRemoteObject(), object);
    // Starts non-null so that the check below proves the read stored the written null. A null
    // object is a valid value: the read succeeds.
    sptr<IRemoteObject> none(new IPCObjectStub());
    EXPECT_TRUE(p.ReadRemoteObject(none));
    EXPECT_EQ(none, nullptr);
    // vec still holds 1, 2, 3 here, so an empty result shows that the read replaces old contents
    // rather than appending.
    ASSERT_TRUE(p.ReadUInt8Vector(&vec));
    EXPECT_TRUE(vec.empty());
    EXPECT_EQ(p.GetReadableBytes(), 0U);
    EXPECT_FALSE(p.HasReadError());
}

TEST(MessageParcel, IntegersAreLittleEndian)
{
    MessageParcel p;
    ASSERT_TRUE(p.WriteUint32(0x04030201U));
    ASSERT_TRUE(p.WriteUint16(0x0605));
    const uint8_t expected[] = {1, 2, 3, 4, 5, 6};
    // Six bytes in all means that no padding follows either integer.
    ASSERT_EQ(p.GetDataSize(), sizeof(expected));
    EXPECT_EQ(memcmp(p.GetData(), expected, sizeof(expected)), 0);
}

// Each case: what is written, then which read must fail on the truncated bytes.
struct TruncationCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int read; // 0 u32, 1 u64, 2 vector, 3 string, 4 token, 5 object
};

TEST(MessageParcel, TruncatedReadsFailAndKeepPosition)
{
    // Counts are 32-bit little-endian. Token counts are in 16-bit units, so count 2 needs 4 bytes.
    // The huge token count, 0x80000000, doubles to 2^32, which is 0 in 32-bit arithmetic and would
    // pass a careless size check.
    const std::vector<TruncationCase> cases = {
        {"u32 with 3 bytes", {1, 2, 3}, 0},
        {"u64 with 7 bytes", {1, 2, 3, 4, 5, 6, 7}, 1},
        {"vector count 4, 3 bytes", {4, 0, 0, 0, 9, 9, 9}, 2},
        {"vector count huge", {0xff, 0xff, 0xff, 0xff, 1}, 2},
        {"vector count cut", {4, 0}, 2},
        {"string count 2, 1 byte", {2, 0, 0, 0, 'a'}, 3},
        {"token count 2, 3 bytes", {2, 0, 0, 0, 'a', 0, 'b'}, 4},
        {"token count huge", {0, 0, 0, 0x80}, 4},
        {"object index without object", {0, 0, 0, 0}, 5},
        {"object index cut", {0, 0}, 5},
    };
    for (const auto &c : cases) {
        MessageParcel p;
        // The empty last argument supplies no objects, so even index 0 refers to nothing.
        ASSERT_TRUE(p.SetContents(c.bytes.data(), c.bytes.size(), {})) << c.name;
        bool ok = true;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        std::vector<uint8_t> vec;
        std::string str;
        sptr<IRemoteObject> obj;
        switch (c.read) {
            case 0: ok = p.ReadUint32(u32); break;
            case 1: ok = p.ReadUint64(u64); break;
            case 2: ok = p.ReadUInt8Vector(&vec); break;
            case 3: ok = p.ReadString(str); break;
            // This read returns no status; an empty token stands for failure.
            case 4: ok = !p.ReadInterfaceToken().empty(); break;
            default: ok = p.ReadRemoteObject(obj); break;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_TRUE(p.HasReadError()) << c.name;
        // Holds even where the count itself was readable, so the read has to step back over those
        // 4 bytes.
        EXPECT_EQ(p.GetReadPosition(), 0U) << c.name << ": a failed read leaves the position";
        EXPECT_TRUE(vec.empty() && str.empty() && obj == nullptr) << c.name;
    }
}

TEST(MessageParcel, ReadBufferIsBounded)
{
    MessageParcel p;
    ASSERT_TRUE(p.WriteBuffer("abcd", 4));
    EXPECT_EQ(p.ReadBuffer(5), nullptr);
    // The refused read of 5 consumed nothing, so all 4 bytes are still there.
    const uint8_t *at = p.ReadBuffer(4);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(memcmp(at, "abcd", 4), 0);
    EXPECT_EQ(p.ReadBuffer(1), nullptr);
    // At the end of the data a read of zero bytes still succeeds, which separates it from a
    // failure.
    EXPECT_NE(p.ReadBuffer(0), nullptr);
}

TEST(MessageParcel, WritesBeyondTheLimitFail)
{
    MessageParcel p;
    // The vector's 4-byte count comes on top of its elements, so this one fills the parcel exactly
    // to the limit.
    std::vector<uint8_t> big(MessageParcel::MAX_PARCEL_SIZE - 4, 7);
    ASSERT_TRUE(p.WriteUInt8Vector(big));
    EXPECT_FALSE(p.WriteUint8(1));
    EXPECT_EQ(p.GetDataSize(), MessageParcel::MAX_PARCEL_SIZE);
    MessageParcel q;
    std::vector<uint8_t> tooBig(MessageParcel::MAX_PARCEL_SIZE, 7);
    // The elements alone would fit; with the count they need 4 bytes too many. The count must not
    // stay behind when the elements are refused.
    EXPECT_FALSE(q.WriteUInt8Vector(tooBig));
    EXPECT_EQ(q.GetDataSize(), 0U) << "a refused write leaves nothing behind";
}
