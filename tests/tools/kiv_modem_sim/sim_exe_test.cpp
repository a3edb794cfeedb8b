// The kiv_modem_sim program: its command line, its announced sockets, a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/raw_dgram_socket.h"
#include "common/test_process.h"

namespace {

// Runs kiv_modem_sim with the space-separated args to its end; bounded, so that a simulator
// that wrongly keeps running does not hang the test. Its stdout, then its stderr.
int RunStatus(const std::string &args, std::string &out)
{
    // The program path comes first as argv[0]. The arguments are split at white space with no
    // quoting, so a path that contains a space cannot be passed through here.
    std::vector<std::string> argv = {KIV_MODEM_SIM_EXE};
    std::istringstream words(args);
    for (std::string w; words >> w;) {
        argv.push_back(w);
    }
    KivTestProcess::RunResult r = KivTestProcess::RunProgram(argv, "", 10);
    // Joined so that a test can look for a text without knowing which stream it went to; an exact
    // comparison covers both streams.
    out = r.out + r.err;
    return r.status;
}

TEST(SimExeTest, CommandLine)
{
    struct Case {
        std::string args;
        int status;
        const char *output;
    };
    KivTest::TempDir dir;
    std::string badScenario = dir.Path() + "/bad.json";
    FILE *f = fopen(badScenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Valid JSON with an id out of range, so the failure comes from checking the value and not
    // from parsing. Id 16 belongs to the netlink controller, which is why the lowest accepted one
    // is 17.
    fputs("{\"familyId\": 1}", f);
    fclose(f);
    // Apart from --help, each case must fail before the simulator starts to serve; one that kept
    // running would be ended by the time limit in RunStatus.
    const std::vector<Case> cases = {
        {"--help", 0, "--sysroot"},
        // Usage errors exit 1, never the parser's own codes.
        {"", 1, "give --sysroot DIR (or --make-sysroot DIR, or --send JSON)"},
        {"--sysroot /tmp --scenario /nonexistent.json", 1, "File does not exist"},
        {"--sysroot " + dir.Path() + " --scenario " + badScenario, 1, "\"familyId\" must be 17 or more"},
        {"--sysroot /tmp --make-sysroot /tmp", 1, "--sysroot excludes --make-sysroot"},
        {"--sysroot /tmp --example-scenario --scenario " + badScenario, 1, "--scenario excludes --example-scenario"},
        {"--make-sysroot /nonexistent/dir/root", 1, "cannot create the sysroot /nonexistent/dir/root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(RunStatus(c.args, out), c.status) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
}

TEST(SimExeTest, AnnouncesSocketsAndStopsOnSigterm)
{
    KivTest::TempDir dir;
    std::string outPath = dir.Path() + "/sim.out";
    // The two output streams go to separate files, so that stdout can be compared exactly while
    // stderr explains a failed start.
    KivTestProcess::Child sim(KivTestProcess::Spawn({KIV_MODEM_SIM_EXE, "--sysroot", dir.Path(), "--no-amc"}, outPath,
                                                    dir.Path() + "/sim.err"));
    ASSERT_TRUE(sim.Running());
    // The control path ends the second of the two lines. Waiting for it together with its line
    // feed means that both lines are complete when they are compared.
    ASSERT_TRUE(KivTestProcess::WaitFileHolds(outPath, ".ctl\n", 20)) << KivTestProcess::ReadFile(dir.Path() + "/sim.err");
    std::string emu = dir.Path() + "/run/kiv_genl.sock";
    EXPECT_EQ(KivTestProcess::ReadFile(outPath),
              "KIV_GENL_EMULATOR=" + emu + "\nKIV_MODEM_SIM_CONTROL=" + dir.Path() + "/run/kiv_modem_sim.ctl\n");
    // Answers the family request like the in-process simulator.
    KivTest::RawDgramSocket client;
    ASSERT_TRUE(client.SendToPath(emu, KivTest::FamilyRequest("kiv_genl")));
    KivTest::Bytes reply;
    ASSERT_TRUE(client.Recv(reply));
    EXPECT_EQ(KivTest::Get16(reply, 4), 16u);
    // Stop yields the exit status, so 0 shows that the program handled the signal and ended by
    // itself. The socket file has to be gone as well.
    EXPECT_EQ(sim.Stop(), 0) << "a clean stop on SIGTERM";
    EXPECT_NE(access(emu.c_str(), F_OK), 0);
}

TEST(SimExeTest, MakesSysrootFromTheExamplesBesideIt)
{
    KivTest::TempDir dir;
    std::string root = dir.Path() + "/root";
    std::string out;
    ASSERT_EQ(RunStatus("--make-sysroot " + root, out), 0) << out;
    // Success is silent on both streams.
    EXPECT_EQ(out, "");
    // Checks that the example files were copied to the place in the new root where they are looked
    // for, and that they can be read.
    for (const char *file : {"/chr_msg_group.xml", "/chr_msg.db"}) {
        EXPECT_EQ(access((root + "/vendor/modem/modem_fw/tool_chrcfg" + file).c_str(), R_OK), 0) << file;
    }
}

// A second simulator on a served sysroot is refused and leaves the first one's socket alone.
TEST(SimExeTest, RefusesASysrootAnotherServes)
{
    KivTest::TempDir dir;
    std::string emu = dir.Path() + "/run/kiv_genl.sock";
    KivTestProcess::Child first(KivTestProcess::Spawn({KIV_MODEM_SIM_EXE, "--sysroot", dir.Path(), "--no-amc", "-q"},
                                                      dir.Path() + "/first.out", dir.Path() + "/first.err"));
    ASSERT_TRUE(first.Running());
    // The second simulator may start only when the first one serves; started earlier, it could win
    // the sysroot itself and the test would hang on the order of the two.
    ASSERT_TRUE(KivTestProcess::PollUntil(10, [&] { return access(emu.c_str(), F_OK) == 0; }));
    std::string out;
    // With -q the refusal is the only output, which allows the exact comparison below.
    EXPECT_EQ(RunStatus("--sysroot " + dir.Path() + " --no-amc -q", out), 1);
    EXPECT_EQ(out, "kiv_modem_sim: sysroot " + dir.Path() + " is served by another simulator (" + dir.Path() +
                       "/run/kiv_modem_sim.lock is locked)\n");
    KivTest::RawDgramSocket client;
    // The socket file could still exist but belong to nobody, so an answered request is the real
    // proof that the first simulator goes on serving.
    ASSERT_TRUE(client.SendToPath(emu, KivTest::FamilyRequest("kiv_genl")));
    KivTest::Bytes reply;
    EXPECT_TRUE(client.Recv(reply));
    EXPECT_EQ(first.Stop(10), 0);
}

} // namespace
