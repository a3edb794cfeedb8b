// Scene results and indications end to end: kiv_modem_sim and kiv_host as processes, kivctl as
// the clients, the sample configuration and scenario (without its schedule, so nothing arrives
// unasked).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engine_process.h"
#include "engine/engine_sysroot_util.h"

using namespace KivEngineE2e;
using nlohmann::json;

namespace {
// Even on purpose: the flood alternates two keys, and each of its two listeners expects exactly
// half, 5000 messages.
constexpr int FLOOD_COUNT = 10000;

using ordered = nlohmann::ordered_json;

// kivctl's lines, with members in the order they were printed.
std::vector<ordered> Lines(const std::string &path)
{
    std::vector<ordered> out;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a line that is not JSON becomes a discarded value, so the vector
        // keeps one element per printed line and the size checks still count correctly.
        out.push_back(ordered::parse(line, nullptr, false));
    }
    return out;
}

// The same for a run that has already ended, whose output lines are held in memory.
std::vector<ordered> Lines(const KivctlRun &run)
{
    std::vector<ordered> out;
    for (const std::string &line : run.lines) {
        out.push_back(ordered::parse(line, nullptr, false));
    }
    return out;
}

size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Wall-clock milliseconds since the epoch, the scale on which the tests compare the timestamp_
// members.
uint64_t NowMs()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// Little-endian 32-bit value at byte offset at of a hex string.
uint32_t HexLe32(const std::string &hex, size_t at)
{
    // Starts at the highest byte and shifts down to the lowest: "0a010000" at 0 reads 00, 00, 01,
    // 0a and gives 0x010a, 266. A string too short for four bytes makes substr or stoul throw,
    // which fails the test.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint32_t>(std::stoul(hex.substr((at + i) * 2, 2), nullptr, 16));
    }
    return v;
}
} // namespace

class SceneE2e : public ::testing::Test {
protected:
    // The order matters: the simulator prints the control address and the emulator value, the
    // environment is set from them, and only then is the host spawned, as a child inherits just
    // what is set by that time.
    void SetUp() override
    {
        m_root = std::make_unique<KivEngineTest::Sysroot>(true, true);
        ASSERT_TRUE(m_root->DbOk()) << m_root->Error();
        m_dir = m_root->Dir();
        std::ifstream in(std::string(KIV_EXAMPLES_DIR) + "/scenario.json");
        json scenario = json::parse(in);
        scenario["schedule"] = json::array();
        // The scenario is written to the temporary directory, so the schema is named by its full
        // place among the examples.
        scenario["schema"] = std::string(KIV_EXAMPLES_DIR) + "/messages.json";
        std::ofstream(m_dir + "/scenario.json") << scenario.dump();
        m_simPid = Spawn({KIV_MODEM_SIM_PATH, "--sysroot", m_dir, "--scenario", m_dir + "/scenario.json", "--no-amc",
                          "-q"},
                         m_dir + "/sim.out", m_dir + "/sim.err");
        ASSERT_GT(m_simPid, 0);
        ASSERT_TRUE(WaitFileHolds(m_dir + "/sim.out", "KIV_MODEM_SIM_CONTROL=", 20)) << ReadFile(m_dir + "/sim.err");
        std::string out = ReadFile(m_dir + "/sim.out");
        m_control = Value(out, "KIV_MODEM_SIM_CONTROL=");
        setenv("KIV_GENL_EMULATOR", Value(out, "KIV_GENL_EMULATOR=").c_str(), 1);
        setenv("KIV_LOG_LEVEL", "info", 1);
        m_socket = m_dir + "/kiv.sock";
        m_hostPid = Spawn({KIV_HOST_PATH, "--socket", m_socket}, m_dir + "/host.out", HostLog());
        ASSERT_GT(m_hostPid, 0);
        // The tests inject messages as soon as SetUp returns, so the host must have reported its
        // channel open by then.
        ASSERT_TRUE(WaitFileHolds(HostLog(), "open chr success", 20)) << ReadFile(HostLog());
    }
    // Also runs when an ASSERT in SetUp failed, with some pids still -1. Clients end first, then
    // the host, then the simulator the host talks to.
    void TearDown() override
    {
        for (pid_t pid : m_listeners) {
            Reap(pid);
        }
        Reap(m_hostPid);
        Reap(m_simPid);
        unsetenv("KIV_GENL_EMULATOR");
        unsetenv("KIV_LOG_LEVEL");
    }
    static void Reap(pid_t pid)
    {
        // To kill(), -1 means every process the caller may signal and 0 its own process group, so
        // a pid that was never set must not get that far.
        if (pid <= 0) {
            return;
        }
        kill(pid, SIGTERM);
        // A process that ignores SIGTERM for 20 s is killed; the second wait collects it so that
        // no zombie stays.
        if (WaitExit(pid, 20) < 0) {
            kill(pid, SIGKILL);
            WaitExit(pid, 5);
        }
    }
    static std::string Value(const std::string &text, const std::string &key)
    {
        size_t at = text.find(key);
        if (at == std::string::npos) {
            return std::string();
        }
        at += key.size();
        // Without a newline, find gives npos and substr runs to the end of the text. For
        // "A=1\nB=2" and the key "A=", at is 2, the newline is at 3, and the value is "1".
        return text.substr(at, text.find('\n', at) - at);
    }
    std::string HostLog() const { return m_dir + "/host.log"; }
    // A kivctl listening in the background; answers once the host registered it.
    pid_t Listen(const std::string &name, const std::vector<std::string> &args)
    {
        // Counted before the spawn because earlier listeners left the same log line: with one
        // already registered, the loop waits for the count to reach two. It polls 2000 times at 10
        // ms and then returns the pid either way.
        size_t before = Count(ReadFile(HostLog()), "AddClient success");
        std::vector<std::string> argv = {KIVCTL_PATH, "--socket", m_socket};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("listen");
        pid_t pid = Spawn(argv, m_dir + "/" + name + ".out", m_dir + "/" + name + ".err");
        // Noted before the wait, so TearDown ends the process whatever the test does next.
        m_listeners.push_back(pid);
        for (int i = 0; i < 2000 && Count(ReadFile(HostLog()), "AddClient success") <= before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid;
    }

    std::unique_ptr<KivEngineTest::Sysroot> m_root;
    std::string m_dir;
    std::string m_control;
    std::string m_socket;
    pid_t m_simPid = -1;
    pid_t m_hostPid = -1;
    // Pids not yet waited for; a test that has collected its listeners clears the list.
    std::vector<pid_t> m_listeners;
};

// Scene 1 on modem 0: the three configured confirmations, then the cached sub-event indication.
TEST_F(SceneE2e, ClientSceneQueryIsAnsweredWithConfirmationsThenIndications)
{
    // Injected before the query, so that the host already holds the indication when the scene is
    // asked for.
    json ind = SimControl(m_control, {{"cmd", "indicate"}, {"key", "0x0000010200020021"}});
    ASSERT_TRUE(ind.value("ok", false)) << ind.dump();
    uint64_t sentAt = NowMs();
    KivctlRun run = RunKivctl(m_dir, m_socket, {"--kit-flag", "a1a2a3a4a5a6a7a8", "--wait", "15", "scene", "1", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = Lines(run);
    ASSERT_EQ(lines.size(), 1u) << ReadFile(HostLog());
    const ordered &m = lines[0];
    EXPECT_EQ(m.value("msgId", ""), "0x1025");
    // Subtracts the smaller from the larger, since both are unsigned and a negative difference
    // would wrap. A missing timestamp_ reads as 0 and fails the 20 s limit.
    EXPECT_EQ(m.value("kitFlag", ""), "a1a2a3a4a5a6a7a8");
    EXPECT_EQ(m.value("scene", -1), 1);
    EXPECT_EQ(m.value("modem", -1), 0);
    EXPECT_EQ(m.value("msgTotal", -1), 5); // 0x1, 0x2, 0x3 and the indications 0x10, 0x21
    std::vector<std::string> members;
    for (auto it = m["json"].begin(); it != m["json"].end(); ++it) {
        members.push_back(it.key());
        ASSERT_TRUE(it.value().is_object()) << it.key();
        auto stamp = it.value().value("timestamp_", 0ULL);
        EXPECT_EQ(it.value().begin().key(), "timestamp_") << it.key();
        // The slice counter converted to wall-clock time lands near the moment of sending.
        EXPECT_LT(stamp > sentAt ? stamp - sentAt : sentAt - stamp, 20000u) << it.key();
    }
    // Compares the printed order too, which ordered_json keeps; plain json would sort the names
    // and put CallDrop first.
    EXPECT_EQ(members, (std::vector<std::string> {"REC", "RadioStats", "LinkDiag", "CallDrop"}));
    EXPECT_EQ(m["json"]["CallDrop"]["durationS"], 62);
}

// Key messages start their scenes; the results go to the subscribed clients.
TEST_F(SceneE2e, KeyMessagesTriggerSceneBroadcasts)
{
    // Has to be registered before the first key message, or it could miss the broadcast; it leaves
    // after two results.
    pid_t listener = Listen("listen", {"--count", "2", "--wait", "30"});
    ASSERT_TRUE(SimControl(m_control, {{"cmd", "indicate"}, {"key", "0x0000010200010030"}}).value("ok", false));
    ASSERT_TRUE(SimControl(m_control, {{"cmd", "indicate"}, {"key", "0x0000010100010010"}}).value("ok", false));
    ASSERT_EQ(WaitExit(listener, 30), 0) << ReadFile(HostLog());
    // Already waited for: the system may reuse the pid, so TearDown must not signal it.
    m_listeners.clear();
    auto lines = Lines(m_dir + "/listen.out");
    ASSERT_EQ(lines.size(), 2u);
    // Scene 6 holds only its key message and is answered at once; scene 7 after its confirmations.
    EXPECT_EQ(lines[0].value("msgId", ""), "0x1026");
    EXPECT_EQ(lines[0].value("scene", -1), 6);
    EXPECT_EQ(lines[0].value("msgTotal", -1), 2);
    EXPECT_EQ(lines[0]["json"]["SceneTrigger"]["value"], 42);
    EXPECT_EQ(lines[1].value("msgId", ""), "0x1026");
    EXPECT_EQ(lines[1].value("scene", -1), 7);
    EXPECT_EQ(lines[1].value("msgTotal", -1), 4); // 0x1, 0x2, the key message and 0x21
    std::vector<std::string> members;
    for (auto it = lines[1]["json"].begin(); it != lines[1]["json"].end(); ++it) {
        members.push_back(it.key());
    }
    EXPECT_EQ(members, (std::vector<std::string> {"REC", "RadioStats", "LinkFailure"}));
    // No client asked for this scene, so the flag is all zeros, unlike the query test, where the
    // flag given to kivctl comes back.
    EXPECT_EQ(lines[1].value("kitFlag", ""), "0000000000000000");
}

// 10,000 indications alternating a filter-1 and a filter-2 message; one client per filter.
TEST_F(SceneE2e, IndicationFloodReachesEachClientInOrderByMask)
{
    std::string count = std::to_string(FLOOD_COUNT / 2);
    // Both listeners are registered before the flood starts, so neither misses its first message.
    pid_t raw = Listen("raw", {"--mask", "1", "--count", count, "--wait", "80"});
    pid_t json2 = Listen("json", {"--mask", "2", "--count", count, "--wait", "80"});
    json flood = {{"cmd", "flood"}, {"count", FLOOD_COUNT}, {"keys", {"0x0000010400010001", "0x0000010400010002"}},
                  {"firstSeq", 1}};
    json started = SimControl(m_control, flood);
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    // Waits longer than the listener's own 80 s limit, so one that falls short ends by itself and
    // shows its exit status.
    ASSERT_EQ(WaitExit(raw, 90), 0);
    ASSERT_EQ(WaitExit(json2, 90), 0);
    m_listeners.clear();
    json status = SimControl(m_control, {{"cmd", "floodStatus"}});
    EXPECT_EQ(status.value("sent", 0), FLOOD_COUNT) << status.dump();
    auto rawLines = Lines(m_dir + "/raw.out");
    auto jsonLines = Lines(m_dir + "/json.out");
    ASSERT_EQ(rawLines.size(), static_cast<size_t>(FLOOD_COUNT / 2));
    ASSERT_EQ(jsonLines.size(), static_cast<size_t>(FLOOD_COUNT / 2));
    // Comparing by index finds loss, duplicates and reordering alike. Index 0 must hold sequence
    // numbers 1 and 2, index 4999 the numbers 9999 and 10000. ASSERT stops at the first mismatch
    // instead of reporting thousands.
    for (int i = 0; i < FLOOD_COUNT / 2; ++i) {
        // Heartbeats (odd sequence numbers) raw: the seq is the first data word after both heads.
        ASSERT_EQ(rawLines[i].value("msgId", ""), "0x1006") << i;
        ASSERT_TRUE(rawLines[i]["json"].is_null()) << i;
        ASSERT_EQ(HexLe32(rawLines[i].value("payload", ""), 44), static_cast<uint32_t>(2 * i + 1)) << i;
        // Throughput (even sequence numbers) as JSON text.
        ASSERT_EQ(jsonLines[i].value("msgId", ""), "0x1006") << i;
        ASSERT_EQ(jsonLines[i]["json"]["Throughput"]["seq"], 2 * i + 2) << i;
    }
    // Each client got exactly its share: nothing more arrives.
    EXPECT_EQ(Count(ReadFile(m_dir + "/raw.out"), "Throughput"), 0u);
}
