// The engine end to end: kiv_modem_sim and kiv_host as separate processes, kivctl as the client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_engine_process.h"
#include "engine/engine_sysroot_util.h"

using namespace KivEngineE2e;
using nlohmann::json;

namespace {
// Eight bytes as hex, passed with --kit-flag; the answers' payloads start with them, so expected
// payloads are built as KIT plus the rest.
const std::string KIT = "0102030405060708";

// Keeps the order of arrival. Lines that were not JSON are held as strings and must be skipped
// first, since value() throws on anything but an object.
std::vector<json> WithId(const std::vector<json> &msgs, const std::string &msgId)
{
    std::vector<json> out;
    for (const auto &m : msgs) {
        if (m.is_object() && m.value("msgId", "") == msgId) {
            out.push_back(m);
        }
    }
    return out;
}

// Position of text in the log at or after from; npos when absent.
size_t Find(const std::string &log, const std::string &text, size_t from = 0)
{
    // Passing npos on lets searches be chained: once one step is missing, all later ones fail too
    // instead of starting again from the top.
    return from == std::string::npos ? std::string::npos : log.find(text, from);
}
} // namespace

// Each test gets its own sysroot, simulator and host. The simulator starts first because the host
// needs the emulator address it prints, and the host stops first so that its last message still
// finds the simulator.
class EngineE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = std::make_unique<KivEngineTest::Sysroot>(true, true);
        ASSERT_TRUE(m_root->DbOk()) << m_root->Error();
        m_dir = m_root->Dir();
        m_sim.Reset(Spawn({KIV_MODEM_SIM_PATH, "--sysroot", m_dir, "--scenario",
                           std::string(KIV_EXAMPLES_DIR) + "/scenario.json", "--no-amc"},
                          m_dir + "/sim.out", m_dir + "/sim.err"));
        ASSERT_TRUE(m_sim.Running());
        // The control line is awaited before the output is read, since both addresses are taken
        // from that one reading.
        ASSERT_TRUE(WaitFileHolds(m_dir + "/sim.out", "KIV_MODEM_SIM_CONTROL=", 20)) << ReadFile(m_dir + "/sim.err");
        std::string out = ReadFile(m_dir + "/sim.out");
        m_emulator = Value(out, "KIV_GENL_EMULATOR=");
        m_control = Value(out, "KIV_MODEM_SIM_CONTROL=");
        // Must be set before the host is spawned, because a child takes over the environment as it
        // is at that moment.
        setenv("KIV_GENL_EMULATOR", m_emulator.c_str(), 1);
        setenv("KIV_LOG_LEVEL", "debug", 1); // the host log shows every entry
        m_socket = m_dir + "/kiv.sock";
        m_host.Reset(Spawn({KIV_HOST_PATH, "--socket", m_socket}, m_dir + "/host.out", HostLog()));
        ASSERT_TRUE(m_host.Running());
        ASSERT_TRUE(WaitFileHolds(HostLog(), "serving on " + m_socket, 20)) << ReadFile(HostLog());
        // Serving on the socket does not mean that the engine is up; tests may rely on it only
        // after this last start step.
        ASSERT_TRUE(WaitFileHolds(HostLog(), "open chr success", 20)) << ReadFile(HostLog());
    }
    void TearDown() override
    {
        StopHost();
        m_sim.Stop(10);
        // The variables live in the test process itself and would otherwise reach hosts started by
        // later tests, one of which needs the real kernel.
        unsetenv("KIV_GENL_EMULATOR");
        unsetenv("KIV_LOG_LEVEL");
    }
    int StopHost() { return m_host.Stop(); }
    // Returns what follows the key up to the end of the line, or an empty string when the key is
    // absent. Without a newline the rest of the text is taken.
    static std::string Value(const std::string &text, const std::string &key)
    {
        size_t at = text.find(key);
        if (at == std::string::npos) {
            return std::string();
        }
        at += key.size();
        return text.substr(at, text.find('\n', at) - at);
    }
    std::string HostLog() const { return m_dir + "/host.log"; }
    KivctlRun Kivctl(const std::vector<std::string> &args) { return RunKivctl(m_dir, m_socket, args); }
    // CHR messages the simulator received, in order.
    std::vector<json> ChrReceived()
    {
        // Asks anew on every call and gets the whole list so far, so a test can compare counts
        // before and after a step. Entries without a msgType are left out.
        json answer = SimControl(m_control, {{"cmd", "received"}});
        std::vector<json> out;
        for (const auto &m : answer.value("messages", json::array())) {
            if (m.contains("msgType")) {
                out.push_back(m);
            }
        }
        return out;
    }

    std::unique_ptr<KivEngineTest::Sysroot> m_root;
    std::string m_dir;
    std::string m_emulator;
    std::string m_control;
    std::string m_socket;
    // Declared after the sysroot: stopped before it is removed.
    Child m_sim;
    // The last member is destroyed first, so the host goes before the simulator it talks to.
    Child m_host;
};

TEST_F(EngineE2e, StartSequenceSwitchesChrOnWithSerialZero)
{
    std::string log = ReadFile(HostLog());
    size_t at = 0;
    for (const char *step : {"kiv service start work, version: 1.65536.0", "InitBuffer success",
                             "StartMsgRptProc success", "StartTimeoutProc success", "StartKivMsgProc success",
                             "Register Service success", "Send SetChrSwitch msg To Kernel, ret: 1", "open chr success"}) {
        // Each search begins where the previous step was found, which checks the order of the
        // steps and not just their presence.
        at = Find(log, step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    }
    json answer = SimControl(m_control, {{"cmd", "received"}});
    auto msgs = answer.value("messages", json::array());
    ASSERT_GE(msgs.size(), 2u) << answer.dump();
    // The netlink family has to be resolved before anything can be sent to it, so this request
    // comes ahead of the switch message.
    EXPECT_TRUE(msgs[0].value("familyRequest", false));
    EXPECT_EQ(msgs[0].value("family", ""), "kiv_genl");
    // 36 bytes are a 24-byte header and the 12-byte body that msgLen gives.
    EXPECT_EQ(msgs[1].value("chrLen", 0), 36);
    EXPECT_EQ(msgs[1].value("msgType", 0), 24);
    // The default is 99, so a missing field cannot pass for the expected serial 0.
    EXPECT_EQ(msgs[1].value("msgSn", 99), 0);
    EXPECT_EQ(msgs[1].value("msgLen", 0), 12);
    // The on/off word closes the message.
    std::string hex = msgs[1].value("hex", "");
    // Eight hex digits are the last four bytes: 1 in little-endian order, meaning on.
    EXPECT_EQ(hex.substr(hex.size() - 8), "01000000");
}

TEST_F(EngineE2e, Version)
{
    auto run = Kivctl({"--kit-flag", KIT, "--count", "1", "--wait", "5", "version"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto msgs = WithId(run.messages, "0x1000");
    ASSERT_EQ(msgs.size(), 1u);
    // After the kit flag come two little-endian words: 01000000 is major 1 and 00000100 is minor
    // 65536.
    EXPECT_EQ(msgs[0]["payload"], KIT + "0100000000000100");
}

// One query with two flags yields three messages: a 0x1004 result for each flag and a single
// 0x1005 with the data of both. Format 2 delivers the data as JSON, format 0 as raw records.
TEST_F(EngineE2e, TwoFlagQueryInBothForms)
{
    struct Case {
        const char *format;
        bool json;
    } cases[] = {{"2", true}, {"0", false}};
    for (const auto &c : cases) {
        auto run = Kivctl({"--kit-flag", KIT, "--format", c.format, "--count", "3", "--wait", "5", "query",
                           "0x101:0:1", "0x101:0:2"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.messages.size(), 3u);
        auto results = WithId(run.messages, "0x1004");
        ASSERT_EQ(results.size(), 2u);
        for (const auto &r : results) {
            EXPECT_EQ(r["payload"], KIT + "00000000");
        }
        auto data = WithId(run.messages, "0x1005");
        ASSERT_EQ(data.size(), 1u);
        // The data has to come last, after both results.
        EXPECT_EQ(run.messages[2]["msgId"], "0x1005");
        std::string payload = data[0]["payload"];
        // 24 hex digits are 12 bytes: the eight of the kit flag and a little-endian 4.
        EXPECT_EQ(payload.substr(0, 24), KIT + "04000000");
        if (c.json) {
            const json &doc = data[0]["json"];
            ASSERT_TRUE(doc.is_object()) << data[0].dump();
            ASSERT_EQ(doc.size(), 2u);
            EXPECT_EQ(doc["REC"]["s"], "abc");
            EXPECT_EQ(doc["RadioStats"]["operatorName"], "SimNet");
            // headLen counts 44 bytes ahead of the JSON plus its text. The sum works out only if
            // the text was sent compact, as dump() writes it.
            EXPECT_EQ(data[0]["headLen"].get<size_t>(), 44 + doc.dump().size());
        } else {
            EXPECT_TRUE(data[0]["json"].is_null());
            // The second confirmation message: record 0x101/0x2, its length as it came.
            EXPECT_EQ(payload.substr(40, 8), "01010000");
            // Offsets are in hex digits, two per byte: digit 40 is byte 20 with 0x101, digit 52 is
            // byte 26 with the 16-bit flag 2.
            EXPECT_EQ(payload.substr(52, 4), "0200");
            EXPECT_EQ(data[0]["headLen"].get<size_t>() * 2, payload.size());
        }
    }
}

TEST_F(EngineE2e, SettingAnsweredWithItsId)
{
    // Each setting id has its own answer id and kernel message type. The answer to 0x1009 is
    // 0x1010, not the next hexadecimal number, so it cannot be had by adding one.
    struct Case {
        const char *id;
        const char *answer;
        int kernelType;
    } cases[] = {{"0x1007", "0x1008", 20}, {"0x1009", "0x1010", 21}, {"0x1011", "0x1012", 22}};
    for (const auto &c : cases) {
        auto run = Kivctl({"--kit-flag", KIT, "--count", "1", "--wait", "5", "setting", "--id", c.id,
                           "0101000000000100aabb"});
        ASSERT_EQ(run.status, 0) << run.err;
        auto msgs = WithId(run.messages, c.answer);
        ASSERT_EQ(msgs.size(), 1u) << c.id;
        EXPECT_EQ(msgs[0]["payload"], KIT + "00000000");
    }
    int settings = 0;
    for (const auto &m : ChrReceived()) {
        int type = m.value("msgType", 0);
        // The hex argument has 20 digits, so each setting reaches the kernel side with a msgLen of
        // 10. The length keeps other messages of these types out of the count.
        settings += (type >= 20 && type <= 22 && m.value("msgLen", 0) == 10) ? 1 : 0;
    }
    EXPECT_EQ(settings, 3);
}

TEST_F(EngineE2e, UnansweredQueryTimesOutInFirstCycleAfterFiveSeconds)
{
    // The simulator does not answer this flag. The wait of 12 seconds is longer than the engine's
    // own limit, so the run ends with the engine's timeout answer.
    auto run = Kivctl({"--kit-flag", KIT, "--count", "1", "--wait", "12", "query", "0x103:0:0x40"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto msgs = WithId(run.messages, "0x1004");
    ASSERT_EQ(msgs.size(), 1u);
    // The result word is 2 in little-endian order, where an answered query has 0.
    EXPECT_EQ(msgs[0]["payload"], KIT + "02000000");
    // Whole monotonic seconds, one check per cycle: between 4 and about 6.5 s after the request.
    EXPECT_GE(run.seconds, 4.0);
    // A run that ended only because --wait ran out would take about 12 seconds and fail here.
    EXPECT_LE(run.seconds, 8.0);
    EXPECT_TRUE(WaitFileHolds(HostLog(), "about to remove req, msgSn: ", 5));
}

TEST_F(EngineE2e, SigtermSwitchesChrOffBeforeThreadsStop)
{
    // Taken before the stop, so that exactly one additional message can be asserted afterwards.
    size_t before = ChrReceived().size();
    EXPECT_EQ(StopHost(), 0);
    std::string log = ReadFile(HostLog());
    size_t stopAt = Find(log, "close chr success");
    ASSERT_NE(stopAt, std::string::npos) << log;
    // Searches backwards from the closing line, because the start logged the same text. The hit
    // must lie behind "open chr success" to be the switch-off and not the earlier switch-on.
    size_t switchOff = log.rfind("Send SetChrSwitch msg To Kernel, ret: 1", stopAt);
    EXPECT_NE(switchOff, std::string::npos);
    EXPECT_GT(switchOff, Find(log, "open chr success"));
    // Chained searches again: report thread, timeout thread, reader thread, then the final line,
    // all after the switch-off.
    size_t rpt = Find(log, "msg report thread stopped", stopAt);
    size_t timeout = Find(log, "Timeout Manager thread stopped", rpt);
    size_t reader = Find(log, "msg reading thread stopped", timeout);
    EXPECT_NE(reader, std::string::npos) << log;
    EXPECT_NE(Find(log, "kiv service stop work", reader), std::string::npos);
    auto msgs = ChrReceived();
    ASSERT_EQ(msgs.size(), before + 1);
    const json &off = msgs.back();
    EXPECT_EQ(off.value("msgType", 0), 24);
    EXPECT_EQ(off.value("msgSn", 99), 0);
    EXPECT_EQ(off.value("chrLen", 0), 36);
    std::string hex = off.value("hex", "");
    // Same message as at the start, except that the closing word is 0 for off.
    EXPECT_EQ(hex.substr(hex.size() - 8), "00000000");
}

TEST_F(EngineE2e, MalformedKernelMessagesLeaveServiceServing)
{
    // Each message is 12 zero bytes, then type, serial and body length as little-endian words,
    // then the body. In the third, a00f0000 announces 4000 bytes but 16 follow; the log counts
    // from the type word, hence 4012 expected and 28 real. In the first, e7030000 is serial 999,
    // and in the second 4d000000 is type 77.
    std::vector<std::string> bad = {
        "000000000000000000000000" "04000000" "e7030000" "28000000" + std::string(80, '0'), // no such request
        "000000000000000000000000" "4d000000" "01000000" "10000000" + std::string(32, '0'), // unknown type
        "000000000000000000000000" "18000000" "05000000" "a00f0000" + std::string(32, '0'), // shorter than said
        "000000000000000000000000" "18000000" "00000000" "08000000" + std::string(16, '0'), // reply too short
    };
    for (const auto &hex : bad) {
        json answer = SimControl(m_control, {{"cmd", "chr"}, {"hex", hex}});
        // This says only that the simulator passed the message on; how the host took it shows in
        // its log.
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    }
    // An ordinary query after the bad messages, expecting one result and one data message, shows
    // that the reader is still at work.
    auto run = Kivctl({"--kit-flag", KIT, "--format", "2", "--count", "2", "--wait", "5", "query", "0x101:0:3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(WithId(run.messages, "0x1005").size(), 1u);
    // Read after the query was answered, since another process handles the messages and its log
    // lines need time to appear.
    std::string log = ReadFile(HostLog());
    EXPECT_NE(log.find("unknown msg type: 77"), std::string::npos);
    EXPECT_NE(log.find("invalid msg, expectedLen: 4012, realLen: 28"), std::string::npos);
    EXPECT_NE(log.find("invalid msgLen: 8"), std::string::npos);
    // With the configuration loaded, an unknown serial is looked for among the group requests.
    EXPECT_NE(log.find("invalid groupMsgSn: 999"), std::string::npos);
}

// Runs the host against the real kernel, with no simulator. Starting the engine fails halfway, and
// what had been started by then must keep running and still stop in order.
TEST(EngineE2eRealKernel, StartFailsWithoutModemDriverAndServiceKeepsRunning)
{
    // Only a probe: where such sockets cannot be opened, the host would fail for another reason
    // than the one tested.
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0) {
        GTEST_SKIP() << "AF_NETLINK not available here";
    }
    close(fd);
    KivEngineTest::Sysroot root(true, true);
    // With the variable set, the host would look for an emulator; it must be gone before the
    // spawn.
    unsetenv("KIV_GENL_EMULATOR");
    std::string socketPath = root.Dir() + "/kiv.sock";
    std::string log = root.Dir() + "/host.log";
    // Declared after root, so the host is stopped before its directory is removed, even when an
    // assertion ends the test early.
    Child host(Spawn({KIV_HOST_PATH, "--socket", socketPath}, root.Dir() + "/host.out", log));
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(WaitFileHolds(log, "serving on " + socketPath, 20)) << ReadFile(log);
    EXPECT_TRUE(WaitFileHolds(log, "StartKivMsgProc failed", 20)) << ReadFile(log);
    // The kernel refused the family request; the engine's threads run on and the version is answered.
    auto run = RunKivctl(root.Dir(), socketPath, {"--count", "1", "--wait", "5", "version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(WithId(run.messages, "0x1000").size(), 1u);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("recv FamilyID from kernel failed"), std::string::npos) << text;
    EXPECT_NE(text.find("StartTimeoutProc success"), std::string::npos);
    // These steps come after the failed one in the start sequence, so neither may appear: nothing
    // is registered and no switch message is sent.
    EXPECT_EQ(text.find("Register Service success"), std::string::npos);
    EXPECT_EQ(text.find("Send SetChrSwitch msg To Kernel"), std::string::npos);
    // Checked before the stop, to prove that the failed start did not end the threads.
    EXPECT_EQ(text.find("Timeout Manager thread stopped"), std::string::npos);
    EXPECT_EQ(host.Stop(), 0);
    // The earlier text is a snapshot; the log is read again to see the lines written while
    // stopping.
    text = ReadFile(log);
    EXPECT_NE(text.find("msg report thread stopped"), std::string::npos);
    EXPECT_NE(text.find("Timeout Manager thread stopped"), std::string::npos);
}
