/*
 * Pins down the ring's contract one case at a time: size limits, raw byte transfer, packet
 * framing, and blocking reads with their release. Most cases run on one thread with tiny rings, so
 * that positions and free bytes can be worked out by hand. The blocking cases put the reader on a
 * second thread and join it before looking at the header it filled. Failures are checked through
 * both the return value and the captured log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/poll.h"
#include "log_capture.h"
#include "utils/kiv_ring_buffer.h"

using KivPlatform::LogCapture;
using ZeRingBuffer::KivRingBuffer;
using ZeRingBuffer::PackHeader;

namespace {
// Consecutive values make a lost, repeated or shifted byte show up in a memcmp. Bytes(12, 1) gives
// 1 to 12; values past 255 wrap to 0.
std::vector<uint8_t> Bytes(int n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}
} // namespace

TEST(KivRingBuffer, InitBufferSizeLimits)
{
    // 2097152 bytes (2 MiB) is the largest size accepted, and 1 the smallest.
    struct Case {
        int size;
        bool ok;
    } cases[] = {{0, false}, {-1, false}, {1, true}, {2097152, true}, {2097153, false}};
    for (const auto &c : cases) {
        LogCapture capture;
        KivRingBuffer ring;
        EXPECT_EQ(ring.InitBuffer("ring", c.size), c.ok) << c.size;
        if (c.ok) {
            EXPECT_TRUE(capture.Contains("create ring buffer succeed: ring", LOG_INFO));
        } else {
            // The log prints the length as unsigned, so -1 is expected as 4294967295.
            EXPECT_TRUE(capture.Contains("invalid bufferLen: " + std::to_string(static_cast<unsigned>(c.size)),
                                         LOG_ERROR));
        }
    }
}

TEST(KivRingBuffer, WithoutStorageEverythingIsRefused)
{
    LogCapture capture;
    KivRingBuffer ring;
    uint8_t b[4] = {};
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.GetFreeBytes(), 0);
    // The two directions refuse differently: a put reports 0 bytes taken, a get reports -1.
    EXPECT_EQ(ring.PutData(b, 4), 0);
    EXPECT_EQ(ring.GetData(b, 4, 4), -1);
    EXPECT_TRUE(capture.Contains("invalid params, dataLen: 4, m_bufferName: ", LOG_ERROR));
}

TEST(KivRingBuffer, SixteenByteRingHoldsFifteen)
{
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("r16", 16));
    // One byte of the size is never filled. The positions wrap, so a completely full ring would
    // have equal read and write positions, just like an empty one.
    EXPECT_EQ(ring.GetFreeBytes(), 15);
    auto data = Bytes(20, 1);
    // A raw put takes what fits and returns that count, so callers must compare it with what they
    // asked for.
    EXPECT_EQ(ring.PutData(data.data(), 20), 15);
    EXPECT_EQ(ring.GetFreeBytes(), 0);
    EXPECT_EQ(ring.PutData(data.data(), 1), 0);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(ring.GetData(out.data(), 16, 16), 15);
    EXPECT_EQ(memcmp(out.data(), data.data(), 15), 0);
    EXPECT_TRUE(ring.IsEmpty());
}

TEST(KivRingBuffer, WrapsAcrossTheEndInTwoPieces)
{
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("r16", 16));
    // Writing and reading 10 bytes leaves the ring empty with both positions at 10, 6 bytes before
    // the end, which forces the next write to split.
    auto first = Bytes(10, 100);
    std::vector<uint8_t> out(16);
    ASSERT_EQ(ring.PutData(first.data(), 10), 10);
    ASSERT_EQ(ring.GetData(out.data(), 16, 10), 10);
    auto second = Bytes(12, 1);
    ASSERT_EQ(ring.PutData(second.data(), 12), 12);
    int32_t r = 0;
    int32_t w = 0;
    ring.UpdateAtomicPosVal(r, w);
    EXPECT_EQ(r, 10);
    // (10 + 12) mod 16 = 6. With 12 of the 15 usable bytes held, 3 remain free.
    EXPECT_EQ(w, 6) << "write wrapped: 6 bytes at the end, 6 at the start";
    EXPECT_EQ(ring.GetFreeBytes(), 3);
    ASSERT_EQ(ring.GetData(out.data(), 16, 12), 12);
    EXPECT_EQ(memcmp(out.data(), second.data(), 12), 0);
}

// The producer's room check answers as GetFreeBytes does, also after the reader freed room
// that the producer has not looked at yet.
TEST(KivRingBuffer, RoomCheckFollowsWritesAndReads)
{
    KivRingBuffer none;
    EXPECT_FALSE(none.HasRoomFor(1));
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("room", 64));
    // The steps build on each other, since one ring serves them all. Bytes held go 0, 40, 20, 50,
    // 0, and free is 63 minus that. The 30-byte write starts at position 40, so 24 bytes reach the
    // end and 6 go to the start.
    struct Step {
        const char *name;
        int put;  // bytes the producer writes first
        int take; // bytes the reader takes then
        int free; // GetFreeBytes afterwards
    } steps[] = {
        {"empty", 0, 0, 63},     {"forty in", 40, 0, 23},  {"twenty out", 0, 20, 43},
        {"thirty in, wraps", 30, 0, 13}, {"all out", 0, 50, 63},
    };
    std::vector<uint8_t> in = Bytes(64, 1);
    std::vector<uint8_t> out(64);
    for (const Step &s : steps) {
        if (s.put > 0) {
            ASSERT_EQ(ring.PutData(in.data(), s.put), s.put) << s.name;
        }
        // Zero steps are skipped because a get of 0 bytes is an error (-1), not an empty success.
        if (s.take > 0) {
            ASSERT_EQ(ring.GetData(out.data(), static_cast<int>(out.size()), s.take), s.take) << s.name;
        }
        EXPECT_EQ(ring.GetFreeBytes(), s.free) << s.name;
        // Testing free and free + 1 pins the exact boundary, so an estimate that is too cautious
        // fails as well as one that is too generous.
        EXPECT_TRUE(ring.HasRoomFor(s.free)) << s.name;
        EXPECT_FALSE(ring.HasRoomFor(s.free + 1)) << s.name;
    }
}

TEST(KivRingBuffer, GetDataLimits)
{
    LogCapture capture;
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("lim", 16));
    uint8_t out[32];
    // The limit for a request is the ring's size, not what it can hold: 17 is refused, while 16 is
    // accepted below although at most 15 bytes are ever present.
    EXPECT_EQ(ring.GetData(out, 32, 17), -1);
    EXPECT_EQ(ring.GetData(out, 32, 0), -1);
    EXPECT_EQ(ring.GetData(nullptr, 32, 4), -1);
    EXPECT_TRUE(capture.Contains("invalid params, readBytes: 17, m_bufferName: lim", LOG_ERROR));
    auto data = Bytes(5, 7);
    ASSERT_EQ(ring.PutData(data.data(), 5), 5);
    EXPECT_EQ(ring.GetData(out, 32, 16), 5) << "asks for more than is held";
    EXPECT_EQ(ring.PutData(data.data(), 0), 0);
    EXPECT_EQ(ring.PutData(nullptr, 3), 0);
}

TEST(KivRingBuffer, ConsumerBufferTooSmallConsumesAndLogs)
{
    LogCapture capture;
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("small", 64));
    auto data = Bytes(20, 0);
    ASSERT_EQ(ring.PutData(data.data(), 20), 20);
    uint8_t out[8];
    // The returned 20 counts the bytes that left the ring, not bytes delivered to out. They cannot
    // be read again, so a caller has to size its buffer before the call.
    EXPECT_EQ(ring.GetData(out, sizeof(out), 20), 20);
    EXPECT_TRUE(capture.Contains("memcpy_s failed, errno: ", LOG_ERROR));
    EXPECT_TRUE(ring.IsEmpty());
}

TEST(KivRingBuffer, PacketRoundTripIncludingTheTwelveBytePacket)
{
    LogCapture capture;
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("pk", 256));
    auto eleven = Bytes(11, 0);
    // The first 12 bytes of a packet become header.msgHead, so anything shorter than 12 cannot be
    // framed and is refused with -1.
    EXPECT_EQ(ring.WriteDataPacket(eleven.data(), 11), -1);
    EXPECT_TRUE(capture.Contains("invalid packLen: 11", LOG_ERROR));

    auto twelve = Bytes(12, 40);
    EXPECT_EQ(ring.WriteDataPacket(twelve.data(), 12), 12);
    auto big = Bytes(100, 3);
    EXPECT_EQ(ring.WriteDataPacket(big.data(), 100), 100);
    EXPECT_EQ(ring.GetPacketCount(), 2);
    // Each packet occupies its length plus 8: 12 + 8 = 20 and 100 + 8 = 108, leaving 127 of 255.
    EXPECT_EQ(ring.GetFreeBytes(), 255 - 20 - 108);

    PackHeader header {};
    std::vector<uint8_t> out(256);
    // The return value counts only the bytes after the 12-byte head, so a valid 12-byte packet
    // yields 0. The magic tells it apart from a read that found no packet.
    EXPECT_EQ(ring.ReadDataPacket(out.data(), 256, header), 0);
    EXPECT_EQ(header.magic, 0x9F9F9F9Fu);
    EXPECT_EQ(header.dataLen, 0u);
    EXPECT_EQ(memcmp(header.msgHead, twelve.data(), 12), 0);

    EXPECT_EQ(ring.ReadDataPacket(out.data(), 256, header), 88);
    EXPECT_EQ(header.dataLen, 88u);
    EXPECT_EQ(memcmp(header.msgHead, big.data(), 12), 0);
    EXPECT_EQ(memcmp(out.data(), big.data() + 12, 88), 0);
    EXPECT_EQ(ring.GetPacketCount(), 0);
    EXPECT_TRUE(ring.IsEmpty());
}

TEST(KivRingBuffer, PacketThatDoesNotFitIsReportedShort)
{
    LogCapture capture;
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("tiny", 16));
    auto data = Bytes(12, 0);
    // The packet needs 12 + 8 = 20 bytes and the ring holds 15. The result is the number of bytes
    // that went in, which here exceeds the packet length, so success must be tested as equal to
    // the length, not as at least the length. The packet count stays 0.
    EXPECT_EQ(ring.WriteDataPacket(data.data(), 12), 15);
    EXPECT_TRUE(capture.Contains("PutData failed, m_bufferName: tiny, datalen: 15", LOG_ERROR));
    EXPECT_EQ(ring.GetPacketCount(), 0);
}

TEST(KivRingBuffer, EmptyReadLogsAndBlocksUntilAPacket)
{
    LogCapture capture;
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("wait", 1024));
    // Refused reads give -1 in these tests and successful ones 0 or more, so -2 can stand for a
    // read that has not returned.
    std::atomic<int> got {-2};
    PackHeader header {};
    std::vector<uint8_t> out(1024);
    std::thread reader([&] { got = ring.ReadDataPacket(out.data(), 1024, header); });
    // The debug line shows that the reader has found the ring empty, which makes the check below
    // meaningful without a fixed sleep.
    EXPECT_TRUE(KivTestProcess::PollUntil(5, [&] {
        return capture.Contains("[wait] ring buffer is empty, packetCnt: 0", LOG_DEBUG);
    }));
    EXPECT_EQ(got.load(), -2) << "still blocked";
    auto data = Bytes(30, 9);
    ASSERT_EQ(ring.WriteDataPacket(data.data(), 30), 30);
    reader.join();
    // 30 bytes less the 12 of the head.
    EXPECT_EQ(got.load(), 18);
}

TEST(KivRingBuffer, StopReadingReleasesTheReaderWithoutLosingPackets)
{
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("stop", 1024));
    PackHeader header {};
    std::vector<uint8_t> out(1024);
    std::atomic<int> got {-2};
    std::thread reader([&] { got = ring.ReadDataPacket(out.data(), 1024, header); });
    // Gives the reader time to block. If it is slower than that the result is the same, because
    // the stop stays in force for later reads until ResumeReading.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring.StopReading();
    reader.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(header.magic, 0u) << "no packet is invented";

    // Packets written before or after the stop are still delivered, then reads return at once.
    auto data = Bytes(40, 1);
    ASSERT_EQ(ring.WriteDataPacket(data.data(), 40), 40);
    EXPECT_EQ(ring.ReadDataPacket(out.data(), 1024, header), 28);
    EXPECT_EQ(header.magic, 0x9F9F9F9Fu);
    // The header still holds the magic of the packet before, so this also checks that a read
    // without a packet clears it.
    EXPECT_EQ(ring.ReadDataPacket(out.data(), 1024, header), 0);
    EXPECT_EQ(header.magic, 0u);

    ring.ResumeReading();
    // The packet is written before the read, so this step does not depend on whether an empty read
    // would wait again.
    ASSERT_EQ(ring.WriteDataPacket(data.data(), 40), 40);
    EXPECT_EQ(ring.ReadDataPacket(out.data(), 1024, header), 28);
    EXPECT_EQ(ring.GetPacketCount(), 0);
}
