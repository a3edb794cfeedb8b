// The channel against the real kernel, which has no "kiv_genl" family without the modem driver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "channels/kiv_netlink.h"
#include "log_capture.h"

namespace {

TEST(NetlinkKernelTest, FamilyRefusedByKernelWithoutModemDriver)
{
    // Cleared before the first GetInstance here, so a value inherited from the shell cannot reach
    // the channel.
    unsetenv("KIV_GENL_EMULATOR");
    // Protocol 16 is NETLINK_GENERIC. Where such a socket cannot be opened, as in some containers,
    // the test skips, because the log lines below expect the open to succeed.
    int probe = socket(AF_NETLINK, SOCK_RAW, 16);
    if (probe < 0) {
        GTEST_SKIP() << "generic netlink sockets are not available here";
    }
    close(probe);
    KivPlatform::LogCapture log;
    auto &nl = ZeNetlink::KivNetlink::GetInstance();
    EXPECT_FALSE(nl.StartKivMsgProc());
    EXPECT_TRUE(log.Contains("open netlink succeed, m_netlinkPort: 16", LOG_INFO)) << log.Dump();
    EXPECT_TRUE(log.Contains("recv FamilyID from kernel failed", LOG_ERROR)) << log.Dump();
    EXPECT_TRUE(log.Contains("Error getting family id, ret: -1", LOG_ERROR));
    EXPECT_FALSE(nl.IsReaderRunning());
    // A send after the failed start has to be refused too.
    const uint8_t msg[36] = {0};
    EXPECT_FALSE(nl.SendMsgToKernel(msg, sizeof(msg)));
    nl.CloseNetlink();
}

} // namespace
