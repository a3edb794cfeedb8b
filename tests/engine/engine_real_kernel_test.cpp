// The start against the machine's own kernel, which has no modem driver behind "kiv_genl".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include "driver/kiv_manager.h"
#include "engine/kiv_server.h"
#include "log_capture.h"

using KivPlatform::LogCapture;
using ZeKivService::KivManager;
using ZeKivService::KivServer;

TEST(EngineRealKernel, StartFailsWithoutModemDriverAndThreadsKeepRunning)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0) {
        GTEST_SKIP() << "AF_NETLINK not available here";
    }
    close(fd);
    unsetenv("KIV_GENL_EMULATOR");
    LogCapture capture;
    EXPECT_FALSE(KivManager::GetInstance().StartWork());
    EXPECT_TRUE(capture.Contains("recv FamilyID from kernel failed", LOG_ERROR)) << capture.Dump();
    EXPECT_TRUE(capture.Contains("StartKivMsgProc failed", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("StartMsgRptProc success", LOG_INFO));
    EXPECT_TRUE(capture.Contains("StartTimeoutProc success", LOG_INFO));
    // Neither the registry nor the CHR switch is reached.
    EXPECT_FALSE(capture.Contains("Register Service success"));
    EXPECT_FALSE(capture.Contains("Send SetChrSwitch msg To Kernel"));
    capture.Clear();
    KivManager::GetInstance().StopWork();
    EXPECT_TRUE(capture.Contains("msg report thread stopped", LOG_INFO));
    EXPECT_TRUE(capture.Contains("Timeout Manager thread stopped", LOG_INFO));
    // Only the AMC thread, never started, was already stopped.
    EXPECT_EQ(capture.Count("msg report thread already stopped"), capture.Count("amc msg report thread already stopped"));
}
