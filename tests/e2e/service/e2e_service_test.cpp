// The service through kiv_host and client processes over the host's socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e_process.h"
#include "ipc_runtime.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

using KivE2e::Host;
using KivE2e::KivctlResult;
using KivE2e::RunKivctl;
using KivE2e::TempDir;
using OHOS::HDI::Kiv::V1_0::IKivCallback;
using OHOS::HDI::Kiv::V1_0::IKivInterface;

namespace {
// A callback of this test process; it can be made to hold every call until released.
class TestCallback : public IKivCallback {
public:
    // Control and data messages count alike: both end in Take.
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t) override { return Take(msgData); }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t) override { return Take(msgData); }
    // Hold(true) must come before the delivery it is to catch; Hold(false) wakes the calls that
    // are waiting in Take.
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = hold;
        m_cv.notify_all();
    }
    // Counts calls that have entered, not ones that have returned, so a held call is seen as well.
    // False if fewer than n came in time.
    bool WaitCalled(int n, int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_calls >= n; });
    }

private:
    int32_t Take(const std::vector<uint8_t> &)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted and announced before the wait below, or WaitCalled could not see a held call.
        // The wait gives up the mutex, so Hold and further calls can get in meanwhile.
        ++m_calls;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_hold; });
        return 0;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_hold = false;
    int m_calls = 0;
};

// A one-flag query: without a modem it is answered by the timeout thread some seconds later.
const std::vector<uint8_t> kQueryReq = {0x9F, 0x9F, 0x9F, 0x9F, 0x03, 0x10, 0, 0, 28, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0};
const std::vector<uint8_t> kVersionReq = {0x9F, 0x9F, 0x9F, 0x9F, 0x00, 0x10, 0, 0, 12, 0, 0, 0,
                                          1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};

class ServiceE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(m_host.Start()) << m_host.Log();
    }
    void TearDown() override
    {
        // Done while the host still runs. Stop must then give 0, so each test of this fixture also
        // fails if the host crashed or had to be killed.
        OHOS::IpcShutdown();
        EXPECT_EQ(m_host.Stop(), 0) << m_host.Log();
    }
    KivctlResult Kivctl(const std::vector<std::string> &args) { return RunKivctl(m_dir.Path(), m_host.Socket(), args); }
    // A connection of this process of its own (connections are shared per path).
    OHOS::sptr<IKivInterface> Connect(int n = 0)
    {
        std::string path = m_host.Socket();
        // Extra slashes name the same socket but make a different string: with n = 1,
        // "/tmp/x/kiv.sock" becomes "/tmp/x//kiv.sock", which gets a connection of its own.
        path.insert(path.find_last_of('/'), std::string(static_cast<size_t>(n), '/'));
        return IKivInterface::Get(path);
    }
    // at() throws when the line is missing, so the test fails instead of reading past the end.
    static nlohmann::json Line(const KivctlResult &r, size_t i) { return nlohmann::json::parse(r.lines.at(i)); }

    TempDir m_dir;
    // Declared after m_dir because it is built from its path; destruction runs the other way, so
    // the host is gone before its directory object.
    Host m_host {m_dir.Path()};
};

TEST_F(ServiceE2e, SocketAndDirectoryModes)
{
    struct stat st {};
    ASSERT_EQ(stat(m_host.Socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // A directory the host creates for its socket is 0750.
    TempDir other;
    // The run/kiv part does not exist in a fresh directory, so the host has to create it. This
    // second host runs beside the fixture's, with its own log.
    Host deep(other.Path(), other.Path() + "/run/kiv/kiv.sock");
    ASSERT_TRUE(deep.Start()) << deep.Log();
    ASSERT_EQ(stat((other.Path() + "/run/kiv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(deep.Stop(), 0);
}

TEST_F(ServiceE2e, ClientIdsAndInterfaceVersion)
{
    OHOS::sptr<IKivInterface> service = Connect();
    ASSERT_NE(service, nullptr);
    // Each test has a fresh host, so ids start at 1; asking again on the same connection gives the
    // next id, not the same one.
    EXPECT_EQ(service->GetClientId(), 1u);
    EXPECT_EQ(service->GetClientId(), 2u);
    KivctlResult r = Kivctl({"hdi-version"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(Line(r, 0), nlohmann::json::parse(R"({"major":1,"minor":65536})"));
}

TEST_F(ServiceE2e, VersionAnswerThroughKivctl)
{
    KivctlResult r = Kivctl({"--kit-flag", "0102030405060708", "version"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    nlohmann::json line = Line(r, 0);
    EXPECT_EQ(line["callback"], "ctrl");
    EXPECT_EQ(line["msgId"], "0x1000");
    EXPECT_EQ(line["msgLen"], 28);
    EXPECT_EQ(line["headLen"], 16);
    EXPECT_EQ(line["kitFlag"], "0102030405060708");
    // The 32 hex digits are 16 bytes, as many as headLen says, and begin with the eight bytes of
    // the kit flag.
    EXPECT_EQ(line["payload"], "01020304050607080100000000000100");
    EXPECT_TRUE(line["json"].is_null());
    // Waited for rather than read once, as the host may log the removal after kivctl has ended.
    EXPECT_TRUE(m_host.WaitLog("DeleteClient success, clientId: 1", 0, 10)) << m_host.Log();
    // --count bounds what is printed, also for answers that arrive before kivctl leaves.
    r = Kivctl({"--count", "0", "version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.lines.empty());
}

TEST_F(ServiceE2e, ThirtyFourthRegistrationRefused)
{
    OHOS::sptr<IKivInterface> service = Connect();
    ASSERT_NE(service, nullptr);
    OHOS::sptr<TestCallback> cb(new TestCallback());
    for (int i = 0; i < 33; ++i) {
        // A new id each time with one shared callback object, so registrations are counted by id.
        // The 33 ids are 1 to 33.
        ASSERT_EQ(service->RegisterKivCallback(service->GetClientId(), 1, cb), 0) << i;
    }
    KivctlResult r = Kivctl({"version"});
    // Status 3 stands for a refused registration, apart from the 2 for an unreachable service and
    // the 1 for a bad command line.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("registration refused"), std::string::npos) << r.err;
    EXPECT_TRUE(r.lines.empty());
    // Id 1 is the loop's first registration; giving it up frees the one place the next kivctl
    // needs.
    ASSERT_EQ(service->UnregisterKivCallback(1), 0);
    r = Kivctl({"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.size(), 1u);
}

TEST_F(ServiceE2e, KilledClientIsRemovedAndOthersKeepReceiving)
{
    pid_t listener = KivE2e::StartKivctl(m_dir.Path(), "listener", m_host.Socket(), {"--wait", "60", "listen"});
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(m_host.WaitLog("AddClient success, clientId: 1", 0, 20)) << m_host.Log();
    // Taken before the kill, so the wait below matches only what the host logs afterwards.
    size_t killedAt = m_host.LogSize();
    kill(listener, SIGKILL);
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(KivE2e::WaitExit(listener, 10), 128 + SIGKILL);
    ASSERT_TRUE(m_host.WaitLog("DeleteClient success, clientId: 1", killedAt, 20)) << m_host.Log();
    std::string log = m_host.Log();
    size_t died = log.find("HDI - client died, clientId: 1");
    ASSERT_NE(died, std::string::npos) << log;
    // The death must be noticed first and lead to the removal, so its line stands earlier in the
    // log.
    EXPECT_LT(died, log.find("DeleteClient success, clientId: 1"));

    KivctlResult r = Kivctl({"version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.size(), 1u);
}

TEST_F(ServiceE2e, StuckClientIsTreatedAsDeadAndOthersAreServed)
{
    OHOS::sptr<IKivInterface> service = Connect();
    ASSERT_NE(service, nullptr);
    OHOS::sptr<TestCallback> stuck(new TestCallback());
    // Set before registering, so that the very first delivery is caught.
    stuck->Hold(true);
    uint32_t id = service->GetClientId();
    size_t from = m_host.LogSize();
    ASSERT_EQ(service->RegisterKivCallback(id, 1, stuck), 0);
    // The answer comes from the host's timeout thread, which then waits on the stuck callback.
    ASSERT_EQ(service->SendKivMsg(id, kQueryReq, static_cast<uint32_t>(kQueryReq.size())), 0);
    ASSERT_TRUE(stuck->WaitCalled(1, 30)) << m_host.Log();

    // Its answer waits behind the stuck delivery, then arrives once the stuck client is given up.
    KivctlResult r = Kivctl({"--wait", "30", "version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.size(), 1u) << r.err;
    EXPECT_TRUE(m_host.WaitLog("HDI - client died, clientId: " + std::to_string(id), from, 20)) << m_host.Log();
    EXPECT_TRUE(m_host.WaitLog("DeleteClient success, clientId: " + std::to_string(id), from, 20)) << m_host.Log();
    // A thread of this process is still waiting in Take; it has to be let go before TearDown shuts
    // the IPC down.
    stuck->Hold(false);
}

TEST_F(ServiceE2e, ClientIdOfAnotherConnectionIsRefused)
{
    OHOS::sptr<IKivInterface> first = Connect(0);
    // Same host and socket, but a separate connection, so the host sees a different caller.
    OHOS::sptr<IKivInterface> second = Connect(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    uint32_t id = first->GetClientId();
    OHOS::sptr<TestCallback> cb(new TestCallback());
    size_t from = m_host.LogSize();
    // The id is valid but was handed to the first connection, so registering, sending and
    // unregistering with it each give -1.
    EXPECT_EQ(second->RegisterKivCallback(id, 1, cb), -1);
    EXPECT_EQ(second->SendKivMsg(id, kVersionReq, static_cast<uint32_t>(kVersionReq.size())), -1);
    EXPECT_EQ(second->UnregisterKivCallback(id), -1);
    EXPECT_TRUE(m_host.WaitLog("HDI - SendKivMsg failed: clientId " + std::to_string(id) + " belongs to another caller",
                               from, 10))
        << m_host.Log();
    // The owner then uses the same id with success: the refused calls, the unregister among them,
    // left it usable.
    EXPECT_EQ(first->RegisterKivCallback(id, 1, cb), 0);
    EXPECT_EQ(first->SendKivMsg(id, kVersionReq, static_cast<uint32_t>(kVersionReq.size())), 0);
    EXPECT_TRUE(cb->WaitCalled(1, 10));
}

TEST_F(ServiceE2e, MalformedRequestsAreRefusedAndTheHostKeepsServing)
{
    // Each row runs one kivctl, so the host's client ids count up from 1; every row checks the host
    // log written after it was sent, and the answers kivctl printed.
    struct Case {
        std::vector<std::string> args;
        std::string log;
        size_t answers;
    };
    // The host is fresh, so the first row's client has id 1. The second row's 46 hex digits are 23
    // bytes, the length the host logs; in the fifth, 12 payload bytes give a logged length of 24.
    // Only the first row is answered.
    const Case cases[] = {
        // Bytes beyond the length field are not part of the request: it is answered.
        {{"send", "--raw", "0x1000", "9f9f9f9f0010000008000000000000000000000000000000"},
         "DeleteClient success, clientId: 1", 1},
        {{"send", "--raw", "0", "9f9f9f9f00100000080000000000000000000000000000"}, "msgLen: 23", 0},
        {{"send", "--head-len", "7", "0x3c", "000000000000000000000000"}, "invalid msg data: 0x", 0},
        {{"send", "--head-len", "13", "0x3c", "000000000000000000000000"}, "msgLen: 13", 0},
        {{"send", "--head-len", "4", "0x1000", "000000000000000000000000"}, "Invalid msg data, msgLen: 24", 0},
        {{"send", "0x1002", "000000000000000000000000"}, "commmand not supported", 0},
    };
    for (const Case &c : cases) {
        // A refused request brings no answer to end the run, so half a second bounds each row.
        std::vector<std::string> args = {"--wait", "0.5"};
        // "send --raw MSGID HEX": the id is ignored, HEX is the whole message.
        args.insert(args.end(), c.args.begin(), c.args.end());
        size_t from = m_host.LogSize();
        KivctlResult r = Kivctl(args);
        // kivctl ends with 0 in refused rows too; the refusal shows only in the host's log and the
        // missing answer.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.lines.size(), c.answers) << c.log;
        EXPECT_TRUE(m_host.WaitLog(c.log, from, 10)) << c.log << "\n" << m_host.Log().substr(from);
    }
    KivctlResult r = Kivctl({"version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.size(), 1u);
}

TEST(ServiceE2eSimulated, QueryAnsweredAsJsonAndCleanStop)
{
    TempDir dir;
    Host host(dir.Path());
    ASSERT_TRUE(host.Start({"--simulate"})) << host.Log();
    KivctlResult r = RunKivctl(dir.Path(), host.Socket(), {"--format", "2", "--count", "2", "query", "0x101:0:0x1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.err << host.Log();
    // The two answers may come in either order, so they are compared as an unordered collection
    // that still keeps duplicates.
    std::multiset<std::string> ids;
    for (const auto &text : r.lines) {
        nlohmann::json line = nlohmann::json::parse(text);
        ids.insert(line["msgId"].get<std::string>());
        if (line["msgId"] == "0x1005") {
            EXPECT_TRUE(line["json"].is_object()) << text;
        }
    }
    EXPECT_EQ(ids, std::multiset<std::string>({"0x1004", "0x1005"}));
    // There is no fixture here, so the test does the shutdown and the stop itself, in the same
    // order.
    OHOS::IpcShutdown();
    EXPECT_EQ(host.Stop(), 0) << host.Log();
    EXPECT_NE(host.Log().find("kiv_host: stopped"), std::string::npos);
}

// The scheduling policy of every thread of a process and of its children's threads.
std::vector<int> ThreadPolicies(pid_t pid)
{
    std::vector<int> policies;
    std::vector<pid_t> processes = {pid};
    // Lists the pids of direct children, separated by spaces; children of those are not followed.
    // If it cannot be opened, only pid itself is looked at.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; children >> child;) {
        processes.push_back(child);
    }
    for (pid_t process : processes) {
        DIR *dir = opendir(("/proc/" + std::to_string(process) + "/task").c_str());
        if (dir == nullptr) {
            // A process that ended in the meantime has no task directory and is passed over.
            continue;
        }
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                // Each entry apart from "." and ".." is a thread id, which Linux accepts here in
                // place of a pid. For a thread that has just ended the call gives -1, and that is
                // recorded too.
                policies.push_back(sched_getscheduler(static_cast<pid_t>(atoi(entry->d_name))));
            }
        }
        closedir(dir);
    }
    return policies;
}

// The host's threads and the simulator's run as batch work unless --sched normal asks otherwise.
TEST(ServiceE2eSimulated, ThreadsRunAsBatchWorkUnlessNormalIsAsked)
{
    struct Case {
        std::vector<std::string> args;
        int policy;
    };
    for (const Case &c : {Case {{"--simulate"}, SCHED_BATCH}, Case {{"--simulate", "--sched", "normal"}, SCHED_OTHER}}) {
        // Shows 1 or 3 beside a failure, which tells the two cases apart.
        SCOPED_TRACE(c.args.size());
        TempDir dir;
        Host host(dir.Path());
        ASSERT_TRUE(host.Start(c.args)) << host.Log();
        // A query first, so that the IPC and delivery threads have started.
        KivctlResult r = RunKivctl(dir.Path(), host.Socket(), {"--count", "2", "query", "0x101:0:0x1"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<int> policies = ThreadPolicies(host.Pid());
        // Without this, an empty or very short list would let the loop below pass with little or
        // nothing checked.
        EXPECT_GT(policies.size(), 5u);
        for (int policy : policies) {
            EXPECT_EQ(policy, c.policy);
        }
        // Each round has its own host and socket, so this round's connections are closed before
        // the next begins.
        OHOS::IpcShutdown();
        EXPECT_EQ(host.Stop(), 0) << host.Log();
    }
}

TEST_F(ServiceE2e, KivctlExitStatuses)
{
    // Nothing listens at this path, which gives 2. The calls below use the running host, so their
    // 1 can only come from the command line: an unknown command, a query lacking its third part,
    // an odd number of hex digits and a negative count.
    EXPECT_EQ(RunKivctl(m_dir.Path(), m_dir.Path() + "/none.sock", {"version"}).status, 2);
    EXPECT_EQ(Kivctl({"no-such-command"}).status, 1);
    EXPECT_EQ(Kivctl({"query", "0x101:0"}).status, 1);
    EXPECT_EQ(Kivctl({"send", "0x1000", "abc"}).status, 1);
    EXPECT_EQ(Kivctl({"--count", "-1", "version"}).status, 1);
    EXPECT_EQ(Kivctl({"--help"}).status, 0);
}
} // namespace
