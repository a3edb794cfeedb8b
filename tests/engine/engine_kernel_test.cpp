// Kernel messages from the ring: reassembly, length checks and dispatch by type.
#include <gtest/gtest.h>

#include "engine/kiv_server.h"
#include "engine_test_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::KivServer;

// Feeds hand-built kernel messages through a RingFeeder and judges the engine by its captured log
// and by the switch flag of the KivServer singleton. Segments cuts a message into ring packets and
// SwitchReply builds the reply used as a probe, because a successful dispatch leaves one countable
// log line. Several tests first feed something the engine must refuse and then a good reply on the
// same ring, which shows that no refused bytes stay behind. The singleton outlives each test, so a
// flag check needs a reply fed before it.
class EngineKernel : public KivEngineTest::EngineTest {};

namespace {
// Just the top bit of a 32-bit word, 0x80000000; in the first head word it marks a packet that
// others follow.
constexpr uint32_t MORE = 2u << 30;
const char *SWITCH_OK = "received ind switch reply, result: 0";

// A message split into ring packets: each carries its own 12-byte head, the bodies follow each other.
std::vector<Bytes> Segments(const Bytes &msg, const std::vector<size_t> &bodySizes)
{
    std::vector<Bytes> out;
    // Starts behind the message's own 12-byte head, since each packet gets a fresh one. The sizes
    // may add up to at most msg.size() - 12, or the copy below runs past the end.
    size_t at = 12;
    for (size_t i = 0; i < bodySizes.size(); ++i) {
        Bytes p;
        // The last packet alone carries 0 here, which is what tells the engine the message is
        // complete.
        PutU32(p, i + 1 < bodySizes.size() ? MORE : 0);
        PutU32(p, 0);
        PutU32(p, 0);
        p.insert(p.end(), msg.begin() + at, msg.begin() + at + bodySizes[i]);
        at += bodySizes[i];
        out.push_back(p);
    }
    return out;
}

Bytes SwitchReply(uint32_t result, size_t padTo = 0)
{
    Bytes payload = ReplyPayload(0, 0, 0, result);
    // Zero padding can only lengthen the payload: with padTo 0 the reply keeps its 16 bytes, with
    // 36 the message becomes 12 + 12 + 36 = 60.
    payload.resize(std::max(payload.size(), padTo), 0);
    return KernelMsg(24, 0, payload);
}
} // namespace

TEST_F(EngineKernel, SegmentedMessageIsDispatchedOnce)
{
    RingFeeder ring;
    LogCapture capture;
    Bytes msg = SwitchReply(0, 36); // 60 bytes
    ASSERT_EQ(msg.size(), 60u);
    auto parts = Segments(msg, {24, 24});
    ASSERT_TRUE(ring.Feed(parts[0]));
    EXPECT_EQ(capture.Count("received ind switch reply"), 0u);
    // The dump shows offset and length, then the little-endian type 24 (0x18), serial number 0 and
    // payload length 36 (0x24).
    EXPECT_TRUE(capture.Contains("RES[0:24] 18 00 00 00 00 00 00 00 24 00 00 00 ", LOG_DEBUG));
    ASSERT_TRUE(ring.Feed(parts[1]));
    // Offset 24 proves the second body was placed right behind the first.
    EXPECT_TRUE(capture.Contains("RES[24:24] ", LOG_DEBUG));
    EXPECT_EQ(capture.Count(SWITCH_OK, LOG_INFO), 1u);
    EXPECT_TRUE(KivServer::GetInstance().IsChrSwitchOk());
}

TEST_F(EngineKernel, ShortPacketKeepsPartialMessage)
{
    RingFeeder ring;
    LogCapture capture;
    auto parts = Segments(SwitchReply(0, 36), {24, 24});
    ASSERT_TRUE(ring.Feed(parts[0]));
    // A packet with a 19-byte body and no MORE bit. It is refused for its size, and must neither
    // end nor reset the 24 bytes already collected.
    Bytes stray(12 + 19, 0);
    ASSERT_TRUE(ring.Feed(stray));
    EXPECT_TRUE(capture.Contains("invalid msg, dataLen: 19, msgLen: 19", LOG_DEBUG));
    ASSERT_TRUE(ring.Feed(parts[1]));
    EXPECT_EQ(capture.Count(SWITCH_OK), 1u);
}

TEST_F(EngineKernel, MalformedMessagesAreDropped)
{
    // The declared length, KernelMsg's last argument, is checked first: 100 + 12 = 112 exceeds the
    // 28 bytes present, and 0xFFFFFFF8 + 12 wraps to 4 in 32 bits. A length of 8 passes that check
    // but is too short for its type. Serial numbers 77 and 78 belong to no request.
    struct Case {
        Bytes msg;
        const char *log;
        LogLevel level;
    } cases[] = {
        {KernelMsg(24, 0, ReplyPayload(0, 0, 0, 0), 100), "invalid msg, expectedLen: 112, realLen: 28", LOG_ERROR},
        {KernelMsg(24, 0, ReplyPayload(0, 0, 0, 0), 0xFFFFFFF8), "invalid msg, expectedLen: 4, realLen: 28",
         LOG_ERROR},
        {KernelMsg(7, 1, Bytes(16, 0)), "unknown msg type: 7", LOG_ERROR},
        {KernelMsg(0, 1, Bytes(16, 0)), "unknown msg type: 0", LOG_ERROR},
        {KernelMsg(24, 0, Bytes(16, 0), 8), "invalid msgLen: 8", LOG_ERROR},
        {KernelMsg(3, 0, Bytes(16, 0), 15), "invalid msgLen: 15", LOG_ERROR},
        {KernelMsg(4, 1, Bytes(24, 0), 20), "invalid msgLen: 20", LOG_ERROR},
        {KernelMsg(9, 0, Bytes(24, 0), 23), "invalid msgLen: 23", LOG_ERROR},
        {KernelMsg(23, 77, ReplyPayload(0x101, 0, 1, 0)), "reqInfo not found, msgSn: 77, msgType: 0x17, result: 0",
         LOG_ERROR},
        {KernelMsg(4, 78, Record(0x101, 0, 1, Bytes(4, 1))), "reqInfo not found, msgSn: 78", LOG_ERROR},
        {KernelMsg(9, 0, Record(0x101, 0, 0x10, Bytes(16, 1), -1, 6)), "Invalid msg size: 40", LOG_ERROR},
        {Bytes(12 + 8, 0), "invalid msg, dataLen: 8, msgLen: 8", LOG_DEBUG},
        {Bytes(12, 0), "invalid msg, dataLen: 0, msgLen: 0", LOG_DEBUG},
    };
    RingFeeder ring;
    for (const auto &c : cases) {
        // A new capture per row keeps an earlier row's log text from satisfying this one.
        LogCapture capture;
        ASSERT_TRUE(ring.Feed(c.msg));
        EXPECT_TRUE(capture.Contains(c.log, c.level)) << c.log << "\n" << capture.Dump();
        EXPECT_EQ(capture.Count("received ind switch reply"), 0u) << c.log;
    }
    // The engine carries on with the next message.
    LogCapture capture;
    ASSERT_TRUE(ring.Feed(SwitchReply(0)));
    EXPECT_EQ(capture.Count(SWITCH_OK), 1u);
}

TEST_F(EngineKernel, OverlongSegmentedMessageIsDroppedWhole)
{
    RingFeeder ring;
    LogCapture capture;
    // 17 bodies of 4000 bytes do not fit the 65528 bytes behind the kit flag slot.
    Bytes msg = SwitchReply(0, 17 * 4000 - 12);
    // The bodies add up to 68000 bytes; sixteen of them (64000) still fit, so the last one
    // overflows.
    auto parts = Segments(msg, std::vector<size_t>(17, 4000));
    for (const auto &p : parts) {
        ASSERT_TRUE(ring.Feed(p));
    }
    EXPECT_EQ(capture.Count("msg exceeds receive buffer, dropped", LOG_ERROR), 1u);
    EXPECT_EQ(capture.Count("received ind switch reply"), 0u);
    // The collected 64000 bytes must not be dispatched as a truncated message, which would show up
    // as a length error.
    EXPECT_EQ(capture.Count("invalid msg, expectedLen"), 0u);
    ASSERT_TRUE(ring.Feed(SwitchReply(0)));
    EXPECT_EQ(capture.Count(SWITCH_OK), 1u);
}

TEST_F(EngineKernel, LongestMessageThatFitsIsDispatched)
{
    RingFeeder ring;
    LogCapture capture;
    // 65528 bytes of bodies: exactly the room behind the kit flag slot.
    Bytes msg = SwitchReply(0, 65528 - 12);
    std::vector<size_t> sizes(16, 4000);
    // The remaining body is 65528 - 64000 = 1528 bytes, so the buffer is filled to its last byte.
    sizes.push_back(65528 - 16 * 4000);
    for (const auto &p : Segments(msg, sizes)) {
        ASSERT_TRUE(ring.Feed(p));
    }
    EXPECT_EQ(capture.Count("msg exceeds receive buffer"), 0u);
    EXPECT_EQ(capture.Count(SWITCH_OK), 1u);
}

TEST_F(EngineKernel, SwitchReplySetsFlag)
{
    // From the second row on, each expected flag differs from the one before, so a reply that
    // failed to update it would be noticed. With serial number 0, types 23, 24 and 25 all count as
    // switch replies.
    struct Case {
        uint32_t result;
        uint32_t msgType;
        bool ok;
    } cases[] = {{5, 24, false}, {0, 23, true}, {1, 25, false}, {0, 24, true}};
    RingFeeder ring;
    for (const auto &c : cases) {
        LogCapture capture;
        ASSERT_TRUE(ring.Feed(KernelMsg(c.msgType, 0, ReplyPayload(0, 0, 0, c.result))));
        EXPECT_TRUE(capture.Contains("received ind switch reply, result: " + std::to_string(c.result), LOG_INFO));
        EXPECT_EQ(KivServer::GetInstance().IsChrSwitchOk(), c.ok);
    }
}

TEST_F(EngineKernel, NotificationLogsItsFields)
{
    RingFeeder ring;
    LogCapture capture;
    ASSERT_TRUE(ring.Feed(KernelMsg(3, 4, ReplyPayload(0x101, 0, 1, 3, 99))));
    EXPECT_TRUE(capture.Contains("msgType: 3, msgSn: 4, msgLen: 16, chrPid: 99, result: 3", LOG_DEBUG));
}
