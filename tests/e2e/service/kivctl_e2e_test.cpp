// kivctl against a running host: follow mode and the service's loss, requests that end at their
// final answer, and a request that gets no answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "e2e_process.h"
#include "ipc_runtime.h"

using KivE2e::Host;
using KivE2e::KivctlResult;
using KivE2e::RunKivctl;
using KivE2e::TempDir;

namespace {
// Whether pid is still running (not reaped).
bool Running(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

std::vector<std::string> Ids(const KivctlResult &r)
{
    std::vector<std::string> ids;
    for (const std::string &text : r.lines) {
        ids.push_back(nlohmann::json::parse(text).value("msgId", std::string()));
    }
    return ids;
}

struct FollowCase {
    const char *name;
    std::vector<std::string> args;
    const char *readyLog; // the host's line once kivctl is set up
};

const FollowCase kFollowCases[] = {
    {"listen_default", {"listen"}, "AddClient success, clientId: 1"},
    {"wait_zero", {"--wait", "0", "listen"}, "AddClient success, clientId: 1"},
    {"follow", {"--follow", "listen"}, "AddClient success, clientId: 1"},
    {"format_command", {"format", "2"}, "Set data format succeed, clientId: 1, format: 2"},
};

// Runs on until the service goes; then exits 2 at once, saying so.
TEST(KivctlE2e, FollowRunsOnAndEndsWhenTheServiceGoes)
{
    for (const FollowCase &c : kFollowCases) {
        TempDir dir;
        Host host(dir.Path());
        ASSERT_TRUE(host.Start()) << c.name << host.Log();
        pid_t pid = KivE2e::StartKivctl(dir.Path(), "follower", host.Socket(), c.args);
        ASSERT_GT(pid, 0) << c.name;
        ASSERT_TRUE(host.WaitLog(c.readyLog, 0, 10)) << c.name << host.Log();
        // Another client's round trip: the follower is still there after it.
        KivctlResult other = RunKivctl(dir.Path(), host.Socket(), {"version"});
        EXPECT_EQ(other.status, 0) << c.name << other.err;
        EXPECT_TRUE(Running(pid)) << c.name;
        EXPECT_EQ(host.Stop(), 0) << c.name << host.Log();
        int status = KivE2e::WaitExit(pid, 10);
        if (status < 0) {
            kill(pid, SIGKILL);
            (void)KivE2e::WaitExit(pid, 5);
        }
        EXPECT_EQ(status, 2) << c.name;
        EXPECT_EQ(KivE2e::ReadFile(dir.Path() + "/follower.err"), "kivctl: the service went away\n") << c.name;
    }
}

TEST(KivctlE2e, CtrlCEndsAFollowingRunCleanly)
{
    TempDir dir;
    Host host(dir.Path());
    ASSERT_TRUE(host.Start()) << host.Log();
    pid_t pid = KivE2e::StartKivctl(dir.Path(), "follower", host.Socket(), {"listen"});
    ASSERT_TRUE(host.WaitLog("AddClient success, clientId: 1", 0, 10)) << host.Log();
    kill(pid, SIGINT);
    EXPECT_EQ(KivE2e::WaitExit(pid, 10), 0);
    EXPECT_TRUE(host.WaitLog("DeleteClient success, clientId: 1", 0, 10)) << host.Log();
    EXPECT_EQ(KivE2e::ReadFile(dir.Path() + "/follower.err"), "");
    OHOS::IpcShutdown();
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

class KivctlEndings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_host.Start()) << m_host.Log(); }
    void TearDown() override
    {
        OHOS::IpcShutdown();
        EXPECT_EQ(m_host.Stop(), 0) << m_host.Log();
    }
    KivctlResult Kivctl(const std::vector<std::string> &args) { return RunKivctl(m_dir.Path(), m_host.Socket(), args); }

    TempDir m_dir;
    Host m_host {m_dir.Path()};
};

// Without a time limit only the final answer can end these runs; without a modem the service
// answers queries and settings with its timeout (0x1004, result 2) after 5 s.
TEST_F(KivctlEndings, RequestsEndAtTheirFinalAnswer)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"version", {"version"}, {"0x1000"}},
        {"scene_not_configured", {"scene", "1", "0"}, {"0x1024"}},
        {"query_timeout", {"query", "0x101:0:1"}, {"0x1004"}},
        {"setting_timeout", {"setting", "0102"}, {"0x1004"}},
        {"send_of_a_known_request", {"send", "0x1000", "000000000000000000000000"}, {"0x1000"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--wait", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KivctlResult r = Kivctl(args);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(Ids(r), c.ids) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(KivctlEndings, NoAnswerAtAllHasItsOwnExitStatus)
{
    KivctlResult r = Kivctl({"--wait", "0.5", "setting", "01"});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.err, "kivctl: no answer to request 0x1007 (setting) within 0.5 s\n");
    // The interface version needs no client: none is registered for it.
    r = Kivctl({"hdi-version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m_host.CountLog("AddClient success"), 1u) << m_host.Log();
}

// The platform's own log lines (a failed connect) stay off stderr unless asked for.
TEST(KivctlE2eLog, PlatformLinesOnlyWithVerbose)
{
    TempDir dir;
    std::string none = dir.Path() + "/none.sock";
    KivctlResult quiet = RunKivctl(dir.Path(), none, {"version"});
    EXPECT_EQ(quiet.status, 2);
    EXPECT_EQ(quiet.err, "kivctl: service not reachable at " + none + "\n");
    KivctlResult verbose = RunKivctl(dir.Path(), none, {"-v", "version"});
    EXPECT_EQ(verbose.status, 2);
    EXPECT_NE(verbose.err, quiet.err);
    EXPECT_NE(verbose.err.find("kivctl: service not reachable at " + none + "\n"), std::string::npos) << verbose.err;
}
} // namespace
