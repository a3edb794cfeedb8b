// The AMC channel against a pseudo-terminal port: open attempts, buffer sizes, reads, writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "channels/amc_channel.h"
#include "channels/amc_test_pty.h"
#include "common/test_process.h"
#include "log_capture.h"

namespace {
using KivAmcTest::AmcPty;
using KivPlatform::LogCapture;
using ZeKivService::AmcChannel;
using Bytes = std::vector<uint8_t>;

// Gives each test its own temporary directory as system root, so the channel looks for its device
// there and not in the real /dev. The directory is a member, so it exists before SetUp and goes
// only after TearDown has unset the variable.
class AmcChannelTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("KIV_SYSROOT", m_dir.Path().c_str(), 1); }
    void TearDown() override { unsetenv("KIV_SYSROOT"); }
    KivTestProcess::TempDir m_dir {"kiv_amc_channel"};
    LogCapture m_logs;
};

TEST_F(AmcChannelTest, MissingDeviceFailsAfterThreeAttempts)
{
    AmcChannel channel;
    EXPECT_FALSE(channel.OpenVcom());
    // On Linux errno 2 is ENOENT, as the directory holds no device. A single OpenVcom call has to
    // produce the line three times, once for each attempt.
    EXPECT_EQ(m_logs.Count("OpenVcom failed, errno: 2", LOG_ERROR), 3u) << m_logs.Dump();
    EXPECT_FALSE(channel.IsOpen());
}

TEST_F(AmcChannelTest, ClosedChannelAndBadArgumentsAreRefused)
{
    AmcChannel channel;
    uint8_t buf[ZeKivService::AMC_READ_MAX] = {0};
    // An arbitrary mark: refused reads must leave it alone, which the last line of the test
    // checks.
    uint32_t received = 77;
    EXPECT_FALSE(channel.SendAmcMsg(buf, 4));
    EXPECT_FALSE(channel.RecvAmcMsg(buf, sizeof(buf), received));
    // One line comes from the send and one from the receive, both tried before the port was
    // opened.
    EXPECT_EQ(m_logs.Count("Invalid vcom, m_vcomFd: -1", LOG_ERROR), 2u);
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    ASSERT_TRUE(channel.OpenVcom());
    EXPECT_TRUE(m_logs.Contains("OpenVcom success, vcom: " + m_dir.Path() + "/dev/appvcomAMC, m_vcomFd: ", LOG_INFO));
    struct Case {
        const char *name;
        const uint8_t *data;
        uint32_t len;
        const char *log;
    };
    // Each case breaks one rule only: a null pointer with a usable length, then a usable pointer
    // with length 0.
    const Case sends[] = {{"null", nullptr, 4, "Invalid msg, msgLen: 4"}, {"empty", buf, 0, "Invalid msg, msgLen: 0"}};
    for (const Case &c : sends) {
        EXPECT_FALSE(channel.SendAmcMsg(c.data, c.len)) << c.name;
        EXPECT_TRUE(m_logs.Contains(c.log, LOG_ERROR)) << c.name;
    }
    // One byte short of the smallest accepted buffer: 8192 - 1 = 8191. The null pointer below
    // comes with an accepted length, so it is refused for the pointer alone.
    EXPECT_FALSE(channel.RecvAmcMsg(buf, ZeKivService::AMC_READ_MAX - 1, received));
    EXPECT_TRUE(m_logs.Contains("Invalid buffer, bufLen: 8191", LOG_ERROR));
    EXPECT_FALSE(channel.RecvAmcMsg(nullptr, ZeKivService::AMC_READ_MAX, received));
    EXPECT_EQ(received, 77u);
}

TEST_F(AmcChannelTest, WritesOnceAndReadsAtMostOneBuffer)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    AmcChannel channel;
    ASSERT_TRUE(channel.OpenVcom());
    // Includes a carriage return, a zero byte and 0x11 (XON), which terminals can treat specially;
    // they must come out unchanged.
    Bytes msg = {0x41, 0x54, 0x0d, 0x00, 0xff, 0x11};
    ASSERT_TRUE(channel.SendAmcMsg(msg.data(), static_cast<uint32_t>(msg.size())));
    EXPECT_TRUE(m_logs.Contains("SendAmcMsg succeed, msgLen: 6", LOG_DEBUG));
    EXPECT_EQ(port.Read(msg.size(), 2000), msg);

    // 10000 bytes waiting: one read takes 8192 of them, whatever the buffer.
    Bytes big(10000);
    for (size_t i = 0; i < big.size(); ++i) {
        // The values wrap at 256, so i = 37 gives 259, stored as 3. Neighbouring bytes differ, so
        // lost or reordered data shows up in the comparison.
        big[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_TRUE(port.Write(big));
    std::vector<uint8_t> buf(20000);
    Bytes got;
    // A terminal may hand over less than was asked for, so the pieces are joined. The limit of 50
    // rounds makes missing bytes fail the test instead of looping forever.
    for (int i = 0; i < 50 && got.size() < big.size(); ++i) {
        uint32_t received = 0;
        ASSERT_TRUE(channel.RecvAmcMsg(buf.data(), static_cast<uint32_t>(buf.size()), received));
        EXPECT_LE(received, ZeKivService::AMC_READ_MAX);
        got.insert(got.end(), buf.begin(), buf.begin() + received);
    }
    EXPECT_EQ(got, big);
}

TEST_F(AmcChannelTest, PartialWriteIsReportedNotRetried)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    AmcChannel channel;
    ASSERT_TRUE(channel.OpenVcom());
    // Nobody reads the port: the terminal takes part of it and the rest is refused.
    Bytes huge(1 << 20, 0x5a);
    EXPECT_FALSE(channel.SendAmcMsg(huge.data(), static_cast<uint32_t>(huge.size())));
    EXPECT_TRUE(m_logs.Contains("write to vcom failed, m_vcomFd: ", LOG_ERROR)) << m_logs.Dump();
    // 1 << 20 is 1048576, so this text would mean the whole message had been reported as written.
    EXPECT_FALSE(m_logs.Contains("writeLen: 1048576"));
}

TEST_F(AmcChannelTest, QuietPortAndWakeGiveNoData)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    AmcChannel channel;
    ASSERT_TRUE(channel.OpenVcom());
    uint8_t buf[ZeKivService::AMC_READ_MAX];
    // Not zero, so the check below proves that the call itself stored 0.
    uint32_t received = 5;
    // Silence is not an error: the call returns true with a length of 0.
    ASSERT_TRUE(channel.RecvAmcMsg(buf, sizeof(buf), received));
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(m_logs.Contains("no data, m_vcomFd: ", LOG_DEBUG));
    // A wake ends the wait, and every later one, until the next open.
    std::thread waker([&channel] { channel.WakeReader(); });
    received = 5;
    // The other thread may run before or during this call, and the result has to be the same
    // either way.
    ASSERT_TRUE(channel.RecvAmcMsg(buf, sizeof(buf), received));
    // Joined before CloseVcom, so the thread cannot touch the channel while it is being closed.
    waker.join();
    EXPECT_EQ(received, 0u);
    channel.CloseVcom();
    ASSERT_TRUE(channel.OpenVcom());
    ASSERT_TRUE(port.Write({1, 2, 3}));
    received = 0;
    // A wake still pending from before the reopen would end this read with 0 bytes; getting 3
    // shows that it was cleared.
    ASSERT_TRUE(channel.RecvAmcMsg(buf, sizeof(buf), received));
    EXPECT_EQ(received, 3u);
}
} // namespace
