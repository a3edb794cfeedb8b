// Side channels end to end: kiv_host --simulate, kivctl clients, the simulator's AMC port and the
// modem-log library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/service/e2e_process.h"

namespace {
using namespace KivE2e;

// The simulator's control socket, from the host's log line.
std::string ControlPath(const Host &host)
{
    // The first match is used, and the path runs from the end of the mark to the line's end.
    // Without the mark the result is empty; without a newline substr takes the rest of the log.
    const std::string mark = "control socket ";
    std::string log = host.Log();
    size_t at = log.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = log.find('\n', at);
    return log.substr(at + mark.size(), end - at - mark.size());
}

// Each call opens its own connection, sends one line and reads one answer line. A failed connect
// or malformed answer yields a discarded JSON value instead of an exception, so callers can test
// is_object().
nlohmann::json Control(const std::string &path, const std::string &line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        std::string out = line + "\n";
        (void)write(fd, out.data(), out.size());
        char buf[4096];
        ssize_t n = 0;
        // A stream socket may deliver the answer in pieces, so reading goes on until a newline,
        // the end of the stream or an error.
        while (got.find('\n') == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return nlohmann::json::parse(got, nullptr, false);
}

// Order and count are kept: a text that does not parse becomes a discarded value at its own index.
std::vector<nlohmann::json> Lines(const std::vector<std::string> &texts)
{
    std::vector<nlohmann::json> out;
    for (const auto &t : texts) {
        out.push_back(nlohmann::json::parse(t, nullptr, false));
    }
    return out;
}

// Every test gets its own directory and host. m_dir must stay declared before m_host, whose
// initializer uses its path; destruction then runs in reverse, so the host goes before the
// directory.
class SideE2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_host.Start({"--simulate"})) << m_host.Log(); }
    void TearDown() override { EXPECT_EQ(m_host.Stop(), 0) << m_host.Log(); }
    KivctlResult Kivctl(const std::vector<std::string> &args) { return RunKivctl(m_dir.Path(), m_host.Socket(), args); }
    // The whole output file is read again on each call, so the count is cumulative and suits
    // polling. A half-written last line fails to parse and is skipped until a later call finds it
    // complete.
    size_t Received(const std::string &name, const std::string &payload)
    {
        size_t n = 0;
        for (const auto &line : ReadLines(m_dir.Path() + "/" + name + ".out")) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            n += (j.is_object() && j["msgId"] == "0x1101" && j["payload"] == payload) ? 1 : 0;
        }
        return n;
    }
    TempDir m_dir;
    Host m_host {m_dir.Path()};
};

TEST_F(SideE2e, AmcExchangeAndSubscriberDeath)
{
    KivTestProcess::Child first(
        StartKivctl(m_dir.Path(), "first", m_host.Socket(), {"--wait", "20", "amc", "000102030405060708090a0b"}));
    KivTestProcess::Child second(
        StartKivctl(m_dir.Path(), "second", m_host.Socket(), {"--wait", "20", "--mask", "4", "listen"}));
    // Seeing its own payload come back shows that the first client is subscribed and the port
    // answers, before the test relies on either.
    ASSERT_TRUE(KivTestProcess::PollUntil(10, [&] { return Received("first", "000102030405060708090a0b") >= 1; })) << m_host.Log();
    ASSERT_TRUE(m_host.WaitLog("Enable amc msg succeed", 0, 10));
    // The scripted reply to AT+ reaches every subscriber, the request reaches the port as sent.
    KivctlResult r = Kivctl({"--count", "1", "--wait", "10", "amc", "41542b4b4956544553540d0a"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << m_host.Log();
    nlohmann::json line = nlohmann::json::parse(r.lines[0]);
    EXPECT_EQ(line["msgId"], "0x1101");
    EXPECT_EQ(line["payload"], "0d0a4f4b0d0a");
    // The payload is hex text, two digits a byte: 12 digits make the 6 bytes of msgLen.
    EXPECT_EQ(line["msgLen"], 6);
    EXPECT_TRUE(KivTestProcess::PollUntil(10, [&] { return Received("second", "0d0a4f4b0d0a") == 1; }));
    nlohmann::json got = Control(ControlPath(m_host), R"({"cmd":"amcReceived"})");
    ASSERT_TRUE(got.is_object()) << ControlPath(m_host);
    bool seen = false;
    // The port also received the first client's request, so the list is searched instead of
    // compared as a whole.
    for (const auto &h : got["data"]) {
        seen = seen || h == "41542b4b4956544553540d0a";
    }
    EXPECT_TRUE(seen) << got.dump();
    // One subscriber killed: the other keeps receiving.
    size_t killedAt = m_host.LogSize();
    kill(first.Pid(), SIGKILL);
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(first.Wait(5), 128 + SIGKILL);
    // Waiting for the host to drop the dead client makes the next send happen with the second
    // client as the remaining subscriber. Searching from killedAt skips earlier deletions, such as
    // that of the finished kivctl run.
    ASSERT_TRUE(m_host.WaitLog("DeleteClient success", killedAt, 10)) << m_host.Log();
    EXPECT_EQ(Control(ControlPath(m_host), R"({"cmd":"amcSend","hex":"a1b2c3"})")["ok"], true);
    EXPECT_TRUE(KivTestProcess::PollUntil(10, [&] { return Received("second", "a1b2c3") == 1; })) << m_host.Log();
    // The second client is the last subscriber, so its end must switch the AMC messages off. The
    // log position is taken first so that an older line cannot match.
    size_t stoppedAt = m_host.LogSize();
    EXPECT_EQ(second.Stop(10), 0);
    EXPECT_TRUE(m_host.WaitLog("Disable amc msg", stoppedAt, 10));
}

TEST_F(SideE2e, ModemlogStartStatusStop)
{
    struct Step {
        const char *name;
        std::vector<std::string> args;
        const char *msgId;
        const char *payload;
    };
    // The order matters: each step is a separate kivctl process, and the modem-log state lives on
    // in the host between them. Expected payloads are 8 zero sub-head bytes (16 digits) and then 4
    // data bytes. Start and stop (60) and the query (61) are answered by a status, 0x006a, while
    // the echo (62) returns under its own id, 0x003e.
    const Step steps[] = {
        {"start", {"modemlog", "60", "01000000"}, "0x006a", "000000000000000001000000"},
        {"status", {"modemlog", "61", "00000000"}, "0x006a", "000000000000000001000000"},
        {"echo", {"modemlog", "62", "cafe0102"}, "0x003e", "0000000000000000cafe0102"},
        {"stop", {"modemlog", "60", "00000000"}, "0x006a", "000000000000000000000000"},
    };
    // Taken before the first step, so the unload line must come from this sequence.
    size_t from = m_host.LogSize();
    for (const Step &s : steps) {
        std::vector<std::string> args = {"--count", "1", "--wait", "10"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        KivctlResult r = Kivctl(args);
        ASSERT_EQ(r.status, 0) << s.name << r.err;
        ASSERT_EQ(r.lines.size(), 1u) << s.name << m_host.Log();
        nlohmann::json line = nlohmann::json::parse(r.lines[0]);
        EXPECT_EQ(line["payload"], s.payload) << s.name << r.lines[0];
        EXPECT_NE(r.lines[0].find(std::string("\"msgId\":\"") + s.msgId), std::string::npos) << s.name << r.lines[0];
    }
    EXPECT_TRUE(m_host.WaitLog("UnloadModemlogLib finished", from, 5));
    EXPECT_NE(m_host.Log().find("received modemlog status: 0"), std::string::npos);
}

TEST_F(SideE2e, ApReportAcceptedThenRateLimited)
{
    std::vector<std::string> args = {"--count", "1", "--wait", "5", "ap-report", "--package", "com.example.video2"};
    KivctlResult r = Kivctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << m_host.Log();
    std::vector<nlohmann::json> lines = Lines(r.lines);
    EXPECT_EQ(lines[0]["msgId"], "0x1006");
    EXPECT_EQ(lines[0]["msgLen"], 188);
    // Index 3 is the value after --wait. No answer is expected this time, so the wait is cut from
    // 5 to 2 seconds.
    args[3] = "2";
    size_t from = m_host.LogSize();
    r = Kivctl(args);
    // A rate-limited report is not an error for kivctl: it still exits with 0 and just prints no
    // line. The refusal shows in the host's log.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(m_host.WaitLog("vdec msg ignored, spanSec: ", from, 5)) << m_host.Log();
}
// Two kivctl processes: one alternates modem-log starts and stops, the other sends echo commands,
// both at once for many rounds. Every run ends well, every answer is one the library gives, and
// the host serves a start, status and stop afterwards.
TEST_F(SideE2e, ModemlogStopOnOneClientWhileAnotherSends)
{
    constexpr int rounds = 20;
    // Both threads call this, so names must be unique to keep the output files apart. A run still
    // alive after 30 seconds is killed and reaped, and its -1 then fails the status checks below.
    auto run = [&](const std::string &name, const std::vector<std::string> &args) {
        pid_t pid = StartKivctl(m_dir.Path(), name, m_host.Socket(), args);
        int status = WaitExit(pid, 30);
        if (status < 0) {
            kill(pid, SIGKILL);
            (void)WaitExit(pid, 5);
        }
        return status;
    };
    // Each vector is filled by one thread and read after both joins, so no lock is needed.
    std::vector<int> stopStatus;
    std::vector<int> sendStatus;
    std::thread stopper([&] {
        for (int i = 0; i < rounds; ++i) {
            // With so short a wait a client may leave before its answer comes, which makes starts,
            // stops and client exits overlap with the sender's commands.
            stopStatus.push_back(run("start" + std::to_string(i), {"--wait", "0.01", "modemlog", "60", "01000000"}));
            stopStatus.push_back(run("stop" + std::to_string(i), {"--wait", "0.01", "modemlog", "60", "00000000"}));
        }
    });
    std::thread sender([&] {
        // Twice the rounds, because the stopper launches two processes a round: both sides make 40
        // runs.
        for (int i = 0; i < 2 * rounds; ++i) {
            sendStatus.push_back(run("send" + std::to_string(i), {"--wait", "0.05", "modemlog", "62", "cafe0102"}));
        }
    });
    stopper.join();
    sender.join();
    for (int s : stopStatus) {
        EXPECT_EQ(s, 0) << m_host.Log();
    }
    for (int s : sendStatus) {
        EXPECT_EQ(s, 0) << m_host.Log();
    }
    // Answers reach whoever sent the latest request: each is a status or the echo, nothing else.
    const std::vector<std::string> expected = {"000000000000000001000000", "000000000000000000000000",
                                               "0000000000000000cafe0102"};
    // Halving the index maps 40 sends onto 20 starts and stops: i = 0 and 1 read start0, i = 39
    // reads start19. Those files are thus read twice, which is harmless. An empty file passes,
    // since a run may end unanswered.
    for (int i = 0; i < 2 * rounds; ++i) {
        for (const std::string &name : {"send" + std::to_string(i), "start" + std::to_string(i / 2),
                                       "stop" + std::to_string(i / 2)}) {
            for (const auto &text : ReadLines(m_dir.Path() + "/" + name + ".out")) {
                nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                ASSERT_TRUE(j.is_object()) << name << ": " << text;
                EXPECT_TRUE(j["msgId"] == "0x006a" || j["msgId"] == "0x003e") << name << ": " << text;
                EXPECT_NE(std::find(expected.begin(), expected.end(), j["payload"]), expected.end()) << name << ": " << text;
            }
        }
    }
    // With the threads finished, a plain sequence must work again whatever state the last
    // overlapping run left behind.
    KivctlResult r = Kivctl({"--count", "1", "--wait", "10", "modemlog", "60", "01000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Kivctl({"--count", "1", "--wait", "10", "modemlog", "61", "00000000"});
    ASSERT_EQ(r.lines.size(), 1u) << m_host.Log();
    EXPECT_EQ(nlohmann::json::parse(r.lines[0])["payload"], "000000000000000001000000");
    r = Kivctl({"--count", "1", "--wait", "10", "modemlog", "60", "00000000"});
    ASSERT_EQ(r.status, 0) << r.err;
}
} // namespace
