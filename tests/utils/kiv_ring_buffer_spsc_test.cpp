/*
 * Runs one writing and one reading thread against a ring far smaller than the data sent, so
 * positions wrap many times. Both sides derive the same sizes from the same seed and the same
 * bytes from the sequence number, so nothing but the ring passes between them. The second test
 * checks that a stop ends the reader only after it has drained the ring.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "utils/kiv_ring_buffer.h"

using ZeRingBuffer::KivRingBuffer;
using ZeRingBuffer::PackHeader;

namespace {
constexpr int kPackets = 1000000;
constexpr int kMaxPacket = 4056;

// Mostly small packets with a share of large ones, every size from 12 to 4056 possible.
int PacketSize(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    uint32_t r = seed >> 8;
    if ((r & 15u) == 0) {
        return 12 + static_cast<int>(r % (kMaxPacket - 11));
    }
    return 12 + static_cast<int>(r % 120);
}

// Byte i of packet seq is (seq + i) mod 256, read straight out of a repeating table.
std::vector<uint8_t> PatternTable()
{
    // The highest start offset is 255, and 255 + 4056 = 4311 still lies inside the 4312 bytes.
    std::vector<uint8_t> t(kMaxPacket + 256);
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<uint8_t>(i);
    }
    return t;
}
} // namespace

TEST(KivRingBufferSpsc, MovesAMillionMixedPacketsIntact)
{
    KivPlatform::MuteLog();
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("spsc", 0x20000));
    const auto table = PatternTable();

    std::thread producer([&] {
        uint32_t seed = 12345;
        std::vector<uint8_t> packet(kMaxPacket);
        for (int seq = 0; seq < kPackets; ++seq) {
            int len = PacketSize(seed);
            memcpy(packet.data(), table.data() + (seq & 0xff), len);
            memcpy(packet.data(), &seq, sizeof(seq));
            // A packet takes 8 bytes more than its length in the ring, and a write without enough
            // room comes back short instead of waiting.
            while (ring.GetFreeBytes() < len + 8) {
                std::this_thread::yield();
            }
            ASSERT_EQ(ring.WriteDataPacket(packet.data(), len), len);
        }
    });

    uint32_t seed = 12345;
    std::vector<uint8_t> out(kMaxPacket);
    int bad = 0;
    for (int seq = 0; seq < kPackets && bad < 5; ++seq) {
        int len = PacketSize(seed);
        PackHeader header {};
        int got = ring.ReadDataPacket(out.data(), static_cast<int>(out.size()), header);
        int headSeq = -1;
        memcpy(&headSeq, header.msgHead, sizeof(headSeq));
        // The length is compared first, so the last memcmp runs only with a valid count. Bytes 0
        // to 3 carry seq instead of the pattern, hence the header comparison starts at byte 4.
        bool ok = got == len - 12 && header.magic == 0x9F9F9F9Fu && headSeq == seq &&
                  memcmp(header.msgHead + 4, table.data() + (seq & 0xff) + 4, 8) == 0 &&
                  memcmp(out.data(), table.data() + (seq & 0xff) + 12, got) == 0;
        if (!ok) {
            ++bad;
            ADD_FAILURE() << "packet " << seq << " len " << len << " got " << got << " head seq " << headSeq;
        }
    }
    producer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(ring.GetPacketCount(), 0);
    EXPECT_TRUE(ring.IsEmpty());
}

TEST(KivRingBufferSpsc, StopReleasesABlockedConsumerAfterTheLastPacket)
{
    KivPlatform::MuteLog();
    KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("stop", 0x20000));
    constexpr int kCount = 20000;
    std::atomic<int> received {0};
    std::thread consumer([&] {
        std::vector<uint8_t> out(kMaxPacket);
        for (;;) {
            PackHeader header {};
            ring.ReadDataPacket(out.data(), kMaxPacket, header);
            // A return of 0 could also be a 12-byte packet, so the zeroed magic is what marks the
            // end.
            if (header.magic == 0) {
                return;
            }
            ++received;
        }
    });
    std::vector<uint8_t> packet(64, 1);
    for (int i = 0; i < kCount; ++i) {
        while (ring.GetFreeBytes() < 72) {
            std::this_thread::yield();
        }
        ASSERT_EQ(ring.WriteDataPacket(packet.data(), 64), 64);
    }
    ring.StopReading();
    consumer.join();
    EXPECT_EQ(received.load(), kCount);
}
