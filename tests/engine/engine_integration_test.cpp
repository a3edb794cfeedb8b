// The engine in-process: the service start and stop sequence against the in-process modem
// simulator, with local clients going through the client layer.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "channels/kiv_netlink.h"
#include "common/poll.h"
#include "driver/kiv_manager.h"
#include "engine/kiv_server.h"
#include "engine_client_util.h"
#include "engine_sysroot_util.h"
#include "engine_test_util.h"
#include "log_capture.h"
#include "modem_simulator.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::KivManager;
using ZeKivService::KivServer;

namespace {
// Runs the whole service in one process: StartWork brings up its threads, a simulator plays the
// modem at the far end of the netlink channel, and ScopedClient sends requests and collects the
// answers in its callback. Answers arrive on service threads, so tests wait with a time limit
// before they look at them. The simulator must run and KIV_GENL_EMULATOR must be set before
// StartWork, and teardown goes the other way round. Tests call Start themselves, because some
// check a stop without a start or a start that fails.
Bytes Query(uint8_t kitSeed, const std::vector<std::array<uint32_t, 3>> &flags)
{
    Bytes tail;
    for (const auto &f : flags) {
        Append(tail, FlagBytes(f[0], static_cast<uint16_t>(f[1]), static_cast<uint16_t>(f[2])));
    }
    return ReqPayload(kitSeed, tail);
}

// Index of the first entry containing text at or after from; -1 when there is none.
long IndexOf(const std::vector<KivPlatform::CapturedLog> &entries, const std::string &text, long from = 0)
{
    // A negative from would become a huge index and find nothing; callers that search on pass the
    // last hit plus one, which is at least 0.
    for (size_t i = static_cast<size_t>(from); i < entries.size(); ++i) {
        if (entries[i].text.find(text) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Bounded wait for a log entry written on another thread.
bool WaitLog(const LogCapture &capture, const std::string &text, int level)
{
    return KivTestProcess::PollUntil(5, [&] { return capture.Contains(text, level); });
}

// The CHR switch messages the simulator received: their on/off word, in order.
std::vector<uint32_t> SwitchWords(const std::vector<KivModemSim::ReceivedMsg> &received)
{
    std::vector<uint32_t> words;
    for (const auto &m : received) {
        if (m.chr && m.msgType == 24 && m.msgSn == 0 && m.chrLen == 36) {
            // The CHR part follows the 16-byte netlink and 4-byte generic netlink headers. The
            // word at 32 is the last one of its 36 bytes.
            words.push_back(GetU32(m.datagram, 20 + 32));
        }
    }
    return words;
}
} // namespace

class EngineIntegration : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        m_root = std::make_unique<Sysroot>(true, true);
        ASSERT_TRUE(m_root->DbOk()) << m_root->Error();
        KivModemSim::SimConfig config;
        config.sysroot = m_root->Dir();
        config.scenarioPath = std::string(KIV_EXAMPLES_DIR) + "/scenario.json";
        config.controlPath = "-";
        config.amc = false;
        std::string error;
        ASSERT_TRUE(m_sim.Start(config, error)) << error;
        // The path comes from the running simulator, so this cannot move above its start.
        setenv("KIV_GENL_EMULATOR", m_sim.GetEmulatorPath().c_str(), 1);
    }
    void TearDown() override
    {
        // Also runs after a fatal failure in SetUp and after tests that stopped the service
        // themselves, so StopWork has to accept being called when nothing is running.
        KivManager::GetInstance().StopWork();
        // Comes after StopWork, which still sends the switch-off message to the simulator.
        m_sim.Stop();
        unsetenv("KIV_GENL_EMULATOR");
        EngineTest::TearDown();
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the test body carries
    // on after a failed start.
    void Start()
    {
        ASSERT_TRUE(KivManager::GetInstance().StartWork());
    }

    // Declared before m_sim and therefore destroyed after it, so the simulator never outlives the
    // directory it was configured with.
    std::unique_ptr<Sysroot> m_root;
    KivModemSim::ModemSimulator m_sim;
};

TEST_F(EngineIntegration, StartSequenceInOrder)
{
    LogCapture capture;
    Start();
    auto entries = capture.Entries();
    long at = -1;
    for (const char *step : {"kiv service start work, version: 1.65536.0", "InitBuffer success",
                             "msg report thread started", "StartMsgRptProc success", "Timeout Manager thread started",
                             "StartTimeoutProc success", "netlink reading thread started", "StartKivMsgProc success",
                             "Options: 2678038431, 5000, 5001, 5002, 65536", "Register Service success",
                             "Send SetChrSwitch msg To Kernel, ret: 1", "open chr success"}) {
        // A missing step gives -1, which is never greater than at, and so fails. Taking the larger
        // value afterwards keeps the last good position, so one missing step does not upset the
        // checks of those behind it.
        long next = IndexOf(entries, step, at + 1);
        EXPECT_GT(next, at) << step << "\n" << capture.Dump();
        at = std::max(at, next);
    }
    // The first message asks for the generic netlink family by name, since its id is needed to
    // address anything else; the switch message is the second.
    ASSERT_TRUE(m_sim.WaitForReceived(2, 5000));
    auto received = m_sim.GetReceived();
    EXPECT_TRUE(received[0].familyRequest);
    EXPECT_EQ(received[0].familyName, "kiv_genl");
    ASSERT_TRUE(received[1].chr);
    EXPECT_EQ(received[1].chrLen, 36u);
    EXPECT_EQ(received[1].msgType, 24u);
    EXPECT_EQ(received[1].msgSn, 0u);
    EXPECT_EQ(SwitchWords(received), std::vector<uint32_t>({1}));
    // Polled because the state may turn good some time after StartWork has returned.
    EXPECT_TRUE(KivTestProcess::PollUntil(5, [] { return KivServer::GetInstance().IsChrSwitchOk(); }));
}

TEST_F(EngineIntegration, QueriesInBothForms)
{
    Start();
    struct Case {
        uint32_t format;
        bool json;
    } cases[] = {{2, true}, {0, false}};
    for (const auto &c : cases) {
        ScopedClient client(1, 1);
        client.SetDataFormat(c.format);
        client.Request(0x1003, Query(0x11, {{0x101, 0, 1}, {0x101, 0, 2}}));
        ASSERT_TRUE(client.Callback().WaitFor(0x1005, 1)) << c.format;
        auto msgs = client.Callback().Msgs();
        // Two flags bring two 0x1004 acknowledgements with result 0, but just one 0x1005.
        ASSERT_EQ(msgs.size(), 3u);
        EXPECT_EQ(msgs[0].MsgId(), 0x1004);
        EXPECT_EQ(msgs[1].MsgId(), 0x1004);
        EXPECT_EQ(msgs[0].Result(), 0u);
        EXPECT_EQ(msgs[2].MsgId(), 0x1005);
        EXPECT_EQ(msgs[2].KitFlag(), KitFlagBytes(0x11));
        Bytes payload = msgs[2].Payload();
        EXPECT_EQ(GetU32(payload, 8), 4u); // a confirmation
        if (c.json) {
            std::string json = msgs[2].Json();
            // REC must open the object: the records of both flags are merged into one text, the
            // first flag's in front.
            EXPECT_EQ(json.rfind("{\"REC\":{", 0), 0u) << json;
            EXPECT_NE(json.find(",\"RadioStats\":{"), std::string::npos) << json;
            EXPECT_NE(json.find("\"SimNet\""), std::string::npos) << json;
            // 44 is the 8-byte kit flag, the 12-byte message head and the first record's 24-byte
            // head, all in front of the text.
            EXPECT_EQ(msgs[2].HeadLen(), 44u + json.size());
        } else {
            // The second confirmation message as it came, carrying record 0x101/0x2.
            uint32_t msgLen = GetU32(payload, 16);
            // The length word at 16 follows the kit flag (8), type (4) and serial (4). It counts
            // the records only, so 20 is added for these fields and the word itself.
            EXPECT_EQ(msgs[2].HeadLen(), msgLen + 20);
            EXPECT_EQ(GetU32(payload, 20), 0x101u);
            EXPECT_EQ(GetU16(payload, 26), 2u);
        }
    }
}

TEST_F(EngineIntegration, SettingAnsweredWithItsId)
{
    Start();
    ScopedClient client(1, 1);
    struct Case {
        uint16_t reqId;
        uint16_t answerId;
        uint32_t kernelType;
    } cases[] = {{0x1007, 0x1008, 20}, {0x1009, 0x1010, 21}, {0x1011, 0x1012, 22}};
    for (const auto &c : cases) {
        client.Request(c.reqId, ReqPayload(0x22, Bytes(12, 0x5A)));
        ASSERT_TRUE(client.Callback().WaitFor(c.answerId, 1)) << c.reqId;
        auto msgs = client.Callback().WithId(c.answerId);
        // One client serves all rows, but each row has an answer id of its own, so index 0 is this
        // row's answer.
        EXPECT_EQ(msgs[0].Result(), 0u);
        EXPECT_EQ(msgs[0].KitFlag(), KitFlagBytes(0x22));
    }
    size_t settings = 0;
    for (const auto &m : m_sim.GetReceived()) {
        // The kernel gets just the 12 data bytes. The 20 bytes that ReqPayload puts in front of
        // them stay in the service.
        settings += (m.chr && m.msgType >= 20 && m.msgType <= 22 && m.msgLen == 12) ? 1 : 0;
    }
    EXPECT_EQ(settings, 3u);
}

TEST_F(EngineIntegration, UnansweredRequestsTimeOut)
{
    Start();
    ScopedClient client(1, 1);
    LogCapture capture;
    auto sent = std::chrono::steady_clock::now();
    // The simulator sends no answer for this record, so only the timeout can end the query.
    client.Request(0x1003, Query(0x33, {{0x103, 0, 0x40}}));
    // A setting of 27 bytes is not sent but still cached, so it too ends with the timeout answer.
    Bytes shortSetting = ReqPayload(0x34, Bytes(7, 1));
    client.Request(0x1007, shortSetting);
    ASSERT_TRUE(client.Callback().WaitFor(0x1004, 2, 12000));
    auto msgs = client.Callback().WithId(0x1004);
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].Result(), 2u);
        // The answers must come in the order of the requests: 0x33 for the query, 0x34 for the
        // setting.
        EXPECT_EQ(msgs[i].KitFlag(), KitFlagBytes(static_cast<uint8_t>(0x33 + i)));
        // Can be less than five seconds: a request stamped at 10.9 s counts as 10, and at 15.0 s
        // it is five seconds old after only 4.1 s.
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(msgs[i].at - sent).count();
        // Ages are whole monotonic seconds, checked once per cycle.
        EXPECT_GE(waited, 4000);
        EXPECT_LE(waited, 8000);
    }
    EXPECT_TRUE(capture.Contains("ProcSettingReq, invalid req msg, msgType: 0", LOG_ERROR));
    // The removal is logged right after the answer went out.
    EXPECT_TRUE(WaitLog(capture, "about to remove req, msgSn: ", LOG_WARN));
    EXPECT_TRUE(client.Callback().WithId(0x1005).empty());
    for (const auto &m : m_sim.GetReceived()) {
        EXPECT_FALSE(m.chr && m.msgType == 20) << "the short setting was sent";
    }
}

TEST_F(EngineIntegration, StopSwitchesOffBeforeThreadsStop)
{
    Start();
    // Makes sure the family request and the switch-on have arrived, so that the third message
    // waited for below is the switch-off.
    ASSERT_TRUE(m_sim.WaitForReceived(2, 5000));
    // Must start after Start, which logs the same SetChrSwitch line; otherwise off would find the
    // switch-on.
    LogCapture capture;
    KivManager::GetInstance().StopWork();
    auto entries = capture.Entries();
    long off = IndexOf(entries, "Send SetChrSwitch msg To Kernel, ret: 1");
    long closed = IndexOf(entries, "close chr success");
    long rpt = IndexOf(entries, "msg report thread stopped");
    long timeout = IndexOf(entries, "Timeout Manager thread stopped");
    long reader = IndexOf(entries, "msg reading thread stopped");
    long done = IndexOf(entries, "kiv service stop work");
    // Only off needs a check of its own. A later entry that is missing has index -1 and fails the
    // comparison with the one before it.
    EXPECT_GE(off, 0) << capture.Dump();
    EXPECT_LT(off, closed);
    EXPECT_LT(closed, rpt);
    EXPECT_LT(rpt, timeout);
    EXPECT_LT(timeout, reader);
    // The stop message must be the very last entry, so no thread may log anything after it.
    EXPECT_EQ(done, static_cast<long>(entries.size()) - 1);
    EXPECT_FALSE(capture.Contains("Stop thread timeout"));
    ASSERT_TRUE(m_sim.WaitForReceived(3, 5000));
    EXPECT_EQ(SwitchWords(m_sim.GetReceived()), std::vector<uint32_t>({1, 0}));
}

// Each stop step reports that its thread is not running and the sequence still goes on to its end.
// The report thread does so as an error, the other two as information.
TEST_F(EngineIntegration, StopWithoutStart)
{
    LogCapture capture;
    KivManager::GetInstance().StopWork();
    EXPECT_TRUE(capture.Contains("msg report thread already stopped", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("Timeout Manager thread already stopped", LOG_INFO));
    EXPECT_TRUE(capture.Contains("msg reading thread already stopped", LOG_INFO));
    EXPECT_TRUE(capture.Contains("kiv service stop work", LOG_INFO));
}

TEST_F(EngineIntegration, MissingConfigurationFailsLast)
{
    // Has to happen between SetUp, which creates the file, and StartWork, which reads it.
    unlink(m_root->ConfigPath().c_str());
    LogCapture capture;
    EXPECT_FALSE(KivManager::GetInstance().StartWork());
    EXPECT_TRUE(capture.Contains("LoadConfig failed", LOG_ERROR));
    // The switch message has gone out although StartWork returns false, so a failed start leaves
    // things running that TearDown's StopWork must end.
    EXPECT_TRUE(capture.Contains("Send SetChrSwitch msg To Kernel, ret: 1", LOG_INFO));
    EXPECT_FALSE(capture.Contains("open chr success"));
}

TEST_F(EngineIntegration, NotificationReachesEveryClient)
{
    Start();
    ScopedClient first(1, 1);
    // Masks 1 and 0x10 share no bit, so a notification filtered by mask could not reach both
    // clients.
    ScopedClient second(2, 0x10);
    std::string error;
    ASSERT_TRUE(m_sim.SendNotification(0x101, 0, 1, 3, error)) << error;
    for (ScopedClient *c : {&first, &second}) {
        ASSERT_TRUE(c->Callback().WaitFor(0x1016, 1));
        // No client asked for it, so the kit flag is zero; the value 3 follows in little-endian
        // order.
        EXPECT_EQ(c->Callback().WithId(0x1016)[0].Payload(), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    }
}

TEST_F(EngineIntegration, MalformedKernelMessagesLeaveServiceServing)
{
    Start();
    ScopedClient client(1, 1);
    LogCapture capture;
    std::vector<Bytes> bad = {
        KernelMsg(4, 999, Record(0x101, 0, 1, Bytes(8, 1))),            // confirmation for no request
        KernelMsg(23, 998, ReplyPayload(0x101, 0, 1, 0)),                // reply for no request
        KernelMsg(77, 1, Bytes(16, 0)),                                  // unknown type
        KernelMsg(24, 5, Bytes(16, 0), 4000),                            // shorter than it says
        KernelMsg(24, 0, Bytes(8, 0)),                                   // reply without its fields
        KernelMsg(4, 5, Bytes(20, 0)),                                   // confirmation under 24 bytes
    };
    std::string error;
    for (const auto &m : bad) {
        ASSERT_TRUE(m_sim.SendChr(m, error)) << error;
    }
    Bytes stray(48 + 10, 0); // a kernel message whose CHR part is too short for a packet
    PutU32(stray, 0);
    // A netlink header begins with its length; this sets the low byte, giving 58, which is 48 +
    // 10.
    stray[0] = 58;
    ASSERT_TRUE(m_sim.SendRaw(stray, error)) << error;
    // Sent last on purpose: once this query is answered, the bad messages before it have been
    // handled, so the logs can be checked without another wait.
    client.Request(0x1003, Query(0x44, {{0x101, 0, 3}}));
    ASSERT_TRUE(client.Callback().WaitFor(0x1005, 1));
    EXPECT_TRUE(capture.Contains("unknown msg type: 77", LOG_ERROR));
    // Both lengths include the 12-byte message head: 4000 + 12 claimed, 16 + 12 received.
    EXPECT_TRUE(capture.Contains("invalid msg, expectedLen: 4012, realLen: 28", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("invalid msgLen: 8", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("invalid msgLen: 20", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("reqInfo not found, msgSn: 998", LOG_ERROR));
}

TEST_F(EngineIntegration, ConcurrentClientsGetTheirOwnAnswers)
{
    Start();
    constexpr int kClients = 4;
    constexpr int kQueries = 10;
    std::vector<std::unique_ptr<ScopedClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ScopedClient>(10 + i, 1));
    }
    // Each client waits for its answer before the next query: the simulator's socket to the
    // service holds few datagrams, and a client of the service does the same.
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes only its own element and the main thread
    // reads them after the joins, so no lock is needed.
    std::vector<int> answered(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            for (int q = 0; q < kQueries; ++q) {
                clients[i]->Request(0x1003, Query(static_cast<uint8_t>(0x80 + i),
                                                  {{0x101, 0, static_cast<uint32_t>(1 + (q % 3))}}));
                // The callback keeps earlier answers, so query q waits for q + 1 of them. A
                // timeout ends the thread and leaves its count short, which the check after the
                // joins reports.
                if (!clients[i]->Callback().WaitFor(0x1005, static_cast<size_t>(q + 1))) {
                    return;
                }
                ++answered[i];
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(answered[i], kQueries) << i;
        for (const auto &m : clients[i]->Callback().WithId(0x1005)) {
            // The seed differs per client, so an answer handed to the wrong one shows up here.
            EXPECT_EQ(m.KitFlag(), KitFlagBytes(static_cast<uint8_t>(0x80 + i)));
        }
    }
    EXPECT_EQ(KivServer::GetInstance().Requests().GetReqInfoCount(), 0u);
}

TEST_F(EngineIntegration, GroupConfigurationAnsweredOrTimedOut)
{
    Start();
    ScopedClient client(1, 1);
    // The priority configuration (type 2) goes unanswered; the black-list one (type 3) is answered.
    KivModemSim::FaultSpec drop;
    // Message type 21 is what a type 2 configuration is sent as, so only that one loses its
    // answer.
    drop.kind = KivModemSim::FaultSpec::Kind::DROP;
    drop.match = KivModemSim::FaultSpec::Match::SETTING;
    drop.msgType = 21;
    m_sim.AddFault(drop);
    LogCapture capture;
    for (uint8_t type : {3, 2}) {
        Bytes payload = KitFlagBytes(static_cast<uint8_t>(0x60 + type));
        payload.push_back(type);
        payload.resize(16, 0);
        client.Request(0x1027, payload);
    }
    ASSERT_TRUE(client.Callback().WaitFor(0x1028, 1));
    auto answered = client.Callback().WithId(0x1028);
    // The answer repeats the 16 bytes of the request: kit flag from seed 0x63, type 3 and zero
    // padding.
    EXPECT_EQ(answered[0].Payload(), Bytes({0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 3, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(client.Callback().WaitFor(0x1024, 1, 12000));
    auto expired = client.Callback().WithId(0x1024);
    Bytes record = KitFlagBytes(0x62);
    // 0xFFFF is the scene id 65535 named in the log below, and result 2 marks a timeout.
    Append(record, {0xFF, 0xFF, 0, 0, 2, 0, 0, 0});
    EXPECT_EQ(expired[0].Payload(), record);
    // Needs a wait, since the client may see its answer before the service thread writes this
    // entry.
    EXPECT_TRUE(WaitLog(capture, "about to remove group req, sceneId: 65535, groupMsgSn: ", LOG_INFO));
    EXPECT_EQ(KivServer::GetInstance().Requests().GetGroupReqInfoCount(), 0u);
}
