/*
 * Pins down the wire format of the IPC frames: the byte layout of the head, the object table in
 * front of the parcel, and the reason text given for each refused input. Tests build a valid
 * frame, change one thing in it and decode it again, so a refusal can be traced to that one
 * change. Sizes are tried on both sides of each limit.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ipc_frame.h"

using namespace OHOS;
using namespace OHOS::IpcFrame;

namespace {
// The payload size is independent of head.payloadLen, so a frame can be built whose head lies
// about its length. Payload bytes stay 0xAA.
std::vector<uint8_t> Frame(const Head &head, size_t payload)
{
    std::vector<uint8_t> out(HEAD_SIZE + payload, 0xAA);
    EncodeHead(head, out.data());
    return out;
}
Head Request(uint32_t payloadLen)
{
    // Every numeric field gets a different value, so two swapped fields show up in the comparison
    // of bytes.
    Head h;
    h.kind = KIND_REQUEST;
    h.txId = 9;
    h.handle = 3;
    h.code = 0x11223344U;
    h.status = -7;
    h.payloadLen = payloadLen;
    return h;
}
} // namespace

TEST(IpcFrame, HeadRoundTripsLittleEndian)
{
    auto raw = Frame(Request(2), 2);
    // Kind is byte 0, flags byte 1 and bytes 2 and 3 are reserved. Five 4-byte fields follow, low
    // byte first: status -7 is 0xFFFFFFF9 and so appears as F9 FF FF FF.
    const uint8_t expectedHead[HEAD_SIZE] = {1, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11,
                                             0xF9, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    EXPECT_EQ(memcmp(raw.data(), expectedHead, HEAD_SIZE), 0);
    Head back;
    const char *reason = "";
    ASSERT_TRUE(DecodeFrame(raw.data(), raw.size(), back, &reason)) << reason;
    EXPECT_EQ(back.kind, KIND_REQUEST);
    EXPECT_EQ(back.txId, 9U);
    EXPECT_EQ(back.handle, 3U);
    EXPECT_EQ(back.code, 0x11223344U);
    EXPECT_EQ(back.status, -7);
    EXPECT_EQ(back.payloadLen, 2U);
}

TEST(IpcFrame, MalformedFramesAreRefusedWithAReason)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    auto badKind = Frame(Request(0), 0);
    badKind[0] = 9;
    auto badFlags = Frame(Request(0), 0);
    badFlags[1] = 0x80;
    auto badReserved = Frame(Request(0), 0);
    badReserved[3] = 1;
    Head noTx = Request(0);
    noTx.txId = 0;
    // Differs from noTx only in the flag: transaction id 0 is refused for a synchronous request
    // and accepted for a one-way one.
    Head oneway = noTx;
    oneway.flags = FLAG_ONEWAY;
    const std::vector<Case> cases = {
        {"short", std::vector<uint8_t>(HEAD_SIZE - 1, 0), "shorter than the frame head"},
        {"length says more", Frame(Request(5), 4), "payload length does not match the frame size"},
        {"length says less", Frame(Request(3), 4), "payload length does not match the frame size"},
        {"unknown kind", badKind, "unknown frame kind"},
        {"unknown flag", badFlags, "unknown flags or reserved bits set"},
        {"reserved set", badReserved, "unknown flags or reserved bits set"},
        {"sync without txId", Frame(noTx, 0), "synchronous frame without transaction id"},
        {"over the limit", Frame(Request(IPC_MAX_FRAME_SIZE - HEAD_SIZE + 1), IPC_MAX_FRAME_SIZE - HEAD_SIZE + 1),
         "larger than the frame limit"},
    };
    for (const auto &c : cases) {
        Head h;
        const char *reason = "";
        EXPECT_FALSE(DecodeFrame(c.bytes.data(), c.bytes.size(), h, &reason)) << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
    Head h;
    const char *reason = "";
    auto ok = Frame(oneway, 0);
    EXPECT_TRUE(DecodeFrame(ok.data(), ok.size(), h, &reason)) << "one-way requests carry no transaction";
    auto full = Frame(Request(IPC_MAX_FRAME_SIZE - HEAD_SIZE), IPC_MAX_FRAME_SIZE - HEAD_SIZE);
    EXPECT_TRUE(DecodeFrame(full.data(), full.size(), h, &reason)) << "exactly the limit is accepted";
}

TEST(IpcFrame, PayloadObjectTableRoundTripsAndIsChecked)
{
    std::vector<uint8_t> out;
    const uint8_t parcel[] = {5, 6, 7};
    // The table is a 4-byte count plus 8 bytes for each object, so two objects take 20 bytes ahead
    // of the 3 parcel bytes.
    ASSERT_TRUE(EncodePayload({{4, OWNER_SENDER}, {2, OWNER_RECEIVER}}, parcel, sizeof(parcel), out));
    std::vector<ObjectRef> refs;
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    const char *reason = "";
    ASSERT_TRUE(DecodePayload(out.data(), out.size(), refs, &bytes, &size, &reason));
    ASSERT_EQ(refs.size(), 2U);
    EXPECT_EQ(refs[0].handle, 4U);
    EXPECT_EQ(refs[1].owner, OWNER_RECEIVER);
    ASSERT_EQ(size, 3U);
    EXPECT_EQ(memcmp(bytes, parcel, 3), 0);

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"count cut", {1, 0}, "truncated object table"},
        {"entry cut", {1, 0, 0, 0, 4, 0, 0, 0}, "truncated object table"},
        {"too many", {65, 0, 0, 0}, "too many objects"},
        {"bad owner", {1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}, "unknown object owner"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(DecodePayload(c.bytes.data(), c.bytes.size(), refs, &bytes, &size, &reason)) << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
    // An empty table still costs its 4-byte count: MAX_MESSAGE_PAYLOAD - 3 ends one byte over the
    // limit, and - 4 lands exactly on it.
    std::vector<uint8_t> tooBig(MAX_MESSAGE_PAYLOAD - 3);
    EXPECT_FALSE(EncodePayload({}, tooBig.data(), tooBig.size(), out)) << "table plus parcel over the limit";
    std::vector<uint8_t> fits(MAX_MESSAGE_PAYLOAD - 4);
    EXPECT_TRUE(EncodePayload({}, fits.data(), fits.size(), out));
}
