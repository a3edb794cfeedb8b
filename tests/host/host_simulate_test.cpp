// kiv_host --simulate: kiv_modem_sim as a child process, its sysroot, environment and stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "host/kiv_host_simulate.h"
#include "common/raw_dgram_socket.h"

namespace {

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Gone and reaped: kill fails with ESRCH only once the child was waited for.
bool Reaped(pid_t pid)
{
    // Signal 0 delivers nothing and only checks the pid. An ended child that nobody waited for
    // still holds its pid, so kill would return 0 for it.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(HostSimulateTest, ChildLaysOutTheSysrootServesItAndIsReaped)
{
    HostSimulation sim;
    std::string error;
    ASSERT_TRUE(sim.Start(KIV_MODEM_SIM_EXE, "", error)) << error;
    // The path and the pid are copied while the simulation runs, because the checks after Stop
    // still need them.
    std::string sysroot = sim.GetSysroot();
    pid_t pid = sim.GetPid();
    ASSERT_GT(pid, 0);
    ASSERT_NE(getenv("KIV_SYSROOT"), nullptr);
    EXPECT_EQ(std::string(getenv("KIV_SYSROOT")), sysroot);
    std::string emu = sysroot + "/run/kiv_genl.sock";
    EXPECT_EQ(std::string(getenv("KIV_GENL_EMULATOR")), emu);
    EXPECT_EQ(std::string(getenv("KIV_MODEM_SIM_CONTROL")), sysroot + "/run/kiv_modem_sim.ctl");
    for (const char *file : {"/vendor/modem/modem_fw/tool_chrcfg/chr_msg_group.xml",
                             "/vendor/modem/modem_fw/tool_chrcfg/chr_msg.db", "/proc/getslice",
                             "/dev/appvcomAMC"}) {
        EXPECT_TRUE(Exists(sysroot + file)) << file;
    }
    // The simulator answers the family request at once: its socket existed before Start returned.
    KivTest::RawDgramSocket client;
    ASSERT_TRUE(client.SendToPath(emu, KivTest::FamilyRequest("kiv_genl")));
    KivTest::Bytes reply;
    ASSERT_TRUE(client.Recv(reply));
    EXPECT_EQ(KivTest::Get16(reply, 4), 16u);
    // A second Start on a running simulation must fail without disturbing the first child: the
    // Stop below still has to reap the same pid and remove the same sysroot.
    EXPECT_FALSE(sim.Start(KIV_MODEM_SIM_EXE, "", error));
    EXPECT_EQ(error, "simulation already started");
    sim.Stop();
    EXPECT_TRUE(Reaped(pid));
    EXPECT_FALSE(Exists(sysroot));
    EXPECT_EQ(getenv("KIV_GENL_EMULATOR"), nullptr);
    EXPECT_EQ(getenv("KIV_SYSROOT"), nullptr);
}

TEST(HostSimulateTest, FailedStartsLeaveNothing)
{
    KivTest::TempDir dir;
    std::string notExecutable = dir.Path() + "/kiv_modem_sim";
    // A file made by a stream gets no execute permission, so this one exists but can't be run,
    // unlike the missing path in the row before it.
    std::ofstream(notExecutable) << "not a program\n";
    struct Case {
        const char *name;
        std::string simulator;
        std::string scenario;
        std::string error;
    };
    // The first row fails late, after the program ran and exited with 1; the other two fail
    // because nothing could be executed. All must leave the same empty state.
    const std::vector<Case> cases = {
        {"bad scenario", KIV_MODEM_SIM_EXE, "/nonexistent/scenario.json",
         "the simulator ended during its start (exit 1)"},
        {"no simulator", dir.Path() + "/missing", "", "cannot run the simulator " + dir.Path() + "/missing"},
        {"not executable", notExecutable, "", "cannot run the simulator " + notExecutable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostSimulation sim;
        std::string error;
        EXPECT_FALSE(sim.Start(c.simulator, c.scenario, error));
        // rfind with position 0 is a prefix test, so the message may go on with further detail
        // after the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(sim.GetSysroot().empty());
        EXPECT_EQ(sim.GetPid(), -1);
        EXPECT_EQ(getenv("KIV_SYSROOT"), nullptr);
    }
}

// A simulator that ignores SIGTERM is killed, and still reaped.
TEST(HostSimulateTest, StubbornChildIsKilled)
{
    KivTest::TempDir dir;
    std::string fake = dir.Path() + "/fake_sim";
    // Called with --make-sysroot the script ends at once with success. Otherwise it creates the
    // socket, control and device paths as plain files and loops forever. The trap comes before the
    // touch, so SIGTERM is already ignored when the files appear and can't end the script early.
    std::ofstream(fake) << "#!/bin/sh\n"
                           "[ \"$1\" = --make-sysroot ] && exit 0\n"
                           "trap '' TERM\n"
                           "mkdir -p \"$2/run\" \"$2/dev\"\n"
                           "touch \"$2/run/kiv_genl.sock\" \"$2/run/kiv_modem_sim.ctl\" \"$2/dev/appvcomAMC\"\n"
                           "while :; do sleep 0.05; done\n";
    // The stream above closed the file at the end of its statement; Linux refuses to execute a
    // file that is still open for writing.
    ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
    HostSimulation sim;
    std::string error;
    ASSERT_TRUE(sim.Start(fake, "", error)) << error;
    pid_t pid = sim.GetPid();
    sim.Stop();
    EXPECT_TRUE(Reaped(pid));
}

} // namespace
