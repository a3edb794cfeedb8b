// kiv_host --simulate's sysroot and environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "host/kiv_host_simulate.h"
#include "common/raw_dgram_socket.h"

namespace {

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

TEST(HostSimulateTest, BuildsSysrootAndPointsTheDriverAtIt)
{
    std::string error;
    ASSERT_TRUE(StartHostSimulation("", error)) << error;
    const char *root = getenv("KIV_SYSROOT");
    const char *emu = getenv("KIV_GENL_EMULATOR");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(emu, nullptr);
    std::string sysroot = root;
    for (const char *file : {"/vendor/modem/modem_fw/tool_chrcfg/chr_msg_group.xml",
                             "/vendor/modem/modem_fw/tool_chrcfg/chr_msg.db", "/proc/getslice",
                             "/dev/appvcomAMC"}) {
        EXPECT_TRUE(Exists(sysroot + file)) << file;
    }
    // The simulator answers the family request on the advertised socket.
    KivTest::RawDgramSocket client;
    ASSERT_TRUE(client.SendToPath(emu, KivTest::FamilyRequest("kiv_genl")));
    KivTest::Bytes reply;
    ASSERT_TRUE(client.Recv(reply));
    EXPECT_EQ(KivTest::Get16(reply, 4), 16u);
    EXPECT_FALSE(StartHostSimulation("", error));
    EXPECT_EQ(error, "simulation already started");
    StopHostSimulation();
    EXPECT_FALSE(Exists(sysroot));
    EXPECT_EQ(getenv("KIV_GENL_EMULATOR"), nullptr);
}

TEST(HostSimulateTest, BadScenarioFailsCleanly)
{
    std::string error;
    EXPECT_FALSE(StartHostSimulation("/nonexistent/scenario.json", error));
    EXPECT_NE(error.find("cannot read scenario file /nonexistent/scenario.json"), std::string::npos) << error;
    EXPECT_EQ(getenv("KIV_SYSROOT"), nullptr);
}

} // namespace
