// The channel against the real kernel, which has no "kiv_genl" family without the modem driver.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "channels/kiv_netlink.h"
#include "log_capture.h"

namespace {

TEST(NetlinkKernelTest, FamilyRefusedByKernelWithoutModemDriver)
{
    unsetenv("KIV_GENL_EMULATOR");
    // Tries out the protocol the channel needs. Some sandboxes do not offer it, and the test is
    // then skipped, not failed.
    int probe = socket(AF_NETLINK, SOCK_RAW, 16);
    if (probe < 0) {
        GTEST_SKIP() << "generic netlink sockets are not available here";
    }
    close(probe);
    KivPlatform::LogCapture log;
    auto &nl = ZeNetlink::KivNetlink::GetInstance();
    // The channel is a singleton shared by the tests in this process, so state left by an earlier
    // one is cleared first.
    nl.ResetState();
    EXPECT_FALSE(nl.StartKivMsgProc());
    // The socket must open and only the family lookup fail, which shows that the start got past
    // its first step.
    EXPECT_TRUE(log.Contains("open netlink succeed, m_netlinkPort: 16", LOG_INFO)) << log.Dump();
    EXPECT_TRUE(log.Contains("recv FamilyID from kernel failed", LOG_ERROR)) << log.Dump();
    EXPECT_TRUE(log.Contains("Error getting family id, ret: -1", LOG_ERROR));
    EXPECT_FALSE(nl.IsReaderRunning());
    const uint8_t msg[36] = {0};
    // After a failed start, sending must be refused too.
    EXPECT_FALSE(nl.SendMsgToKernel(msg, sizeof(msg)));
    nl.CloseNetlink();
}

TEST(NetlinkKernelTest, OtherNetlinkPortsAreNotTheKernel)
{
    unsetenv("KIV_GENL_EMULATOR");
    // Created now but not bound until the channel is open; bound earlier, it could be given the
    // process id as its port.
    int stranger = socket(AF_NETLINK, SOCK_RAW, 16);
    if (stranger < 0) {
        GTEST_SKIP() << "generic netlink sockets are not available here";
    }
    KivPlatform::LogCapture log;
    ZeRingBuffer::KivRingBuffer ring;
    ASSERT_TRUE(ring.InitBuffer("test ring", 0x20000));
    auto &nl = ZeNetlink::KivNetlink::GetInstance();
    nl.ResetState();
    nl.SetRingBuffer(&ring);
    ASSERT_TRUE(nl.InitBuffer());
    // The channel takes the process id as its port; the stranger is autobound after it.
    ASSERT_TRUE(nl.OpenNetlink());
    // nl_pid stays 0, which asks the kernel to choose a port. The process id is already taken, so
    // it picks another.
    sockaddr_nl self {};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&self), sizeof(self)), 0);
    // A well-formed kernel message, but from a user process's port.
    uint8_t msg[68] = {68, 0, 0, 0, 28, 0};
    sockaddr_nl to {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = static_cast<uint32_t>(getpid());
    // The full 68 bytes must be accepted, so the refusal below comes from the receiving side and
    // not from a failed send.
    ASSERT_EQ(sendto(stranger, msg, sizeof(msg), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 68);
    // The message has to be dropped, leaving the ring empty and adding exactly one error.
    EXPECT_FALSE(nl.RecvMsgFromKernel());
    EXPECT_EQ(ring.GetPacketCount(), 0);
    EXPECT_EQ(nl.GetErrorCount(), 1u);
    EXPECT_TRUE(log.Contains("recvfrom foreign sender dropped", LOG_ERROR)) << log.Dump();
    nl.CloseNetlink();
    // The ring is local to this test while the channel lives on, so the pointer is cleared before
    // the ring is destroyed.
    nl.SetRingBuffer(nullptr);
    close(stranger);
}

} // namespace
