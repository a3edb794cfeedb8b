// The kiv_modem_sim program: its command line, its announced sockets, a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/raw_dgram_socket.h"

namespace {

int RunStatus(const std::string &args, std::string &out)
{
    std::string cmd = std::string(KIV_MODEM_SIM_EXE) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[512];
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
        const char *output;
    };
    KivTest::TempDir dir;
    std::string badScenario = dir.Path() + "/bad.json";
    FILE *f = fopen(badScenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\"familyId\": 1}", f);
    fclose(f);
    const std::vector<Case> cases = {
        {"--help", 0, "--sysroot"},
        {"", 106, "--sysroot is required"},
        {"--sysroot /tmp --scenario /nonexistent.json", 105, "File does not exist"},
        {"--sysroot " + dir.Path() + " --scenario " + badScenario, 1, "\"familyId\" must be 17 or more"},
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
        _exit(127);
    }
    close(pipeFd[1]);
    FILE *out = fdopen(pipeFd[0], "r");
    char line[512] = {0};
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
    fclose(out);
}

} // namespace
