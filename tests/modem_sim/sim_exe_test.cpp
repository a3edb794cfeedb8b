// The kiv_modem_sim program: its command line, its announced sockets, a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/test_process.h"
#include "netlink/raw_dgram_socket.h"

namespace {

// Appends stdout and stderr together to out and returns the exit code, or -1 if the command could
// not be started or was ended by a signal. The arguments pass through the shell, so spaces split
// them. When the time limit strikes, timeout itself exits with 124, which no test here expects.
int RunStatus(const std::string &args, std::string &out)
{
    // Bounded: a simulator that wrongly keeps running must not hang the test.
    std::string cmd = "timeout 10 " + std::string(KIV_MODEM_SIM_EXE) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[512];
    // Reads to the end of the output before pclose, so the child never blocks on a full pipe. A
    // line longer than the buffer arrives in pieces that join up again in out.
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimExeTest, CommandLine)
{
    struct Case {
        std::string args;
        int status;
        // A piece of text that must occur somewhere in the output, not the whole of it.
        const char *output;
    };
    KivTest::TempDir dir;
    std::string badScenario = dir.Path() + "/bad.json";
    FILE *f = fopen(badScenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Well-formed JSON with a value below the minimum of 17, so this row reaches the check of the
    // value, while the row with the missing file fails earlier.
    fputs("{\"familyId\": 1}", f);
    fclose(f);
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
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        close(pipeFd[0]);
        execl(KIV_MODEM_SIM_EXE, KIV_MODEM_SIM_EXE, "--sysroot", dir.Path().c_str(), "--no-amc",
              static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which must not run twice.
        _exit(127);
    }
    // While the parent held the write end, a child that died early would never cause an end of
    // file, and fgets would wait forever.
    close(pipeFd[1]);
    FILE *out = fdopen(pipeFd[0], "r");
    char line[512] = {0};
    // Reading the two lines also synchronises with the child: the request below is sent only after
    // the socket has been announced.
    ASSERT_NE(fgets(line, sizeof(line), out), nullptr);
    std::string emu = dir.Path() + "/run/kiv_genl.sock";
    EXPECT_EQ(std::string(line), "KIV_GENL_EMULATOR=" + emu + "\n");
    ASSERT_NE(fgets(line, sizeof(line), out), nullptr);
    EXPECT_EQ(std::string(line), "KIV_MODEM_SIM_CONTROL=" + dir.Path() + "/run/kiv_modem_sim.ctl\n");
    // Answers the family request like the in-process simulator.
    KivTest::RawDgramSocket client;
    ASSERT_TRUE(client.SendToPath(emu, KivTest::FamilyRequest("kiv_genl")));
    KivTest::Bytes reply;
    ASSERT_TRUE(client.Recv(reply));
    EXPECT_EQ(KivTest::Get16(reply, 4), 16u);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(emu.c_str(), F_OK), 0);
    // The read end stays open until the child has been reaped, so output written during its stop
    // can't hit a closed pipe.
    fclose(out);
}

TEST(SimExeTest, MakesSysrootFromTheExamplesBesideIt)
{
    KivTest::TempDir dir;
    // Only the parent directory exists; the program has to create root itself. On success it must
    // print nothing at all.
    std::string root = dir.Path() + "/root";
    std::string out;
    ASSERT_EQ(RunStatus("--make-sysroot " + root, out), 0) << out;
    EXPECT_EQ(out, "");
    for (const char *file : {"/chr_msg_group.xml", "/chr_msg.db"}) {
        EXPECT_EQ(access((root + "/vendor/modem/modem_fw/tool_chrcfg" + file).c_str(), R_OK), 0) << file;
    }
}

// A second simulator on a served sysroot is refused and leaves the first one's socket alone.
TEST(SimExeTest, RefusesASysrootAnotherServes)
{
    KivTest::TempDir dir;
    std::string emu = dir.Path() + "/run/kiv_genl.sock";
    pid_t first = KivTestProcess::Spawn({KIV_MODEM_SIM_EXE, "--sysroot", dir.Path(), "--no-amc", "-q"},
                                        dir.Path() + "/first.out", dir.Path() + "/first.err");
    ASSERT_GT(first, 0);
    // The second simulator may start only once the first has created its socket; otherwise the two
    // would race for the sysroot.
    ASSERT_TRUE(KivTestProcess::PollUntil(10, [&] { return access(emu.c_str(), F_OK) == 0; }));
    std::string out;
    EXPECT_EQ(RunStatus("--sysroot " + dir.Path() + " --no-amc -q", out), 1);
    EXPECT_EQ(out, "kiv_modem_sim: sysroot " + dir.Path() + " is served by another simulator (" + dir.Path() +
                       "/run/kiv_modem_sim.lock is locked)\n");
    KivTest::RawDgramSocket client;
    // A reply at this point shows that the refused simulator neither removed nor replaced the
    // socket of the first.
    ASSERT_TRUE(client.SendToPath(emu, KivTest::FamilyRequest("kiv_genl")));
    KivTest::Bytes reply;
    EXPECT_TRUE(client.Recv(reply));
    kill(first, SIGTERM);
    int status = KivTestProcess::WaitExit(first, 10);
    // If SIGTERM did not end it in time, the child is killed and reaped so that it can't outlive
    // the test. The negative status is kept, so the check below still fails.
    if (status < 0) {
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
    }
    EXPECT_EQ(status, 0);
}

} // namespace
