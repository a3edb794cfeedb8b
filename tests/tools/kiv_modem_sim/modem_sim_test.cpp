// The simulator against a raw test socket speaking the service's bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/poll.h"
#include "modem_simulator.h"
#include "common/raw_dgram_socket.h"

namespace {
using KivTest::Bytes;
using KivTest::FamilyRequest;
using KivTest::Get16;
using KivTest::Get32;
using KivTest::Put16;
using KivTest::Put32;
namespace Sim = KivModemSim;

// The id that SCENARIO gives the family. It stands at offset 4 of each request built by
// ChrRequest, and ReadMsg expects it at the same place in every datagram it reads. SCHEDULED names
// no familyId, so the schedule test also relies on 28 being the simulator's default.
constexpr uint16_t FAMILY = 28;
// Sent as the port id at offset 12 of a request; FamilyResolution checks that the answer carries
// it back.
constexpr uint32_t PID = 4242;

// A record key holds the module id in its upper 32 bits and, in its low 16 bits, the id that a
// query passes as almId: 0x0000010100000002 is asked for with Flag(0x101, modem, 0x2). Key 2 has
// two records and key 7 a long one of 90 bytes. The last key sets almId itself, so there the low
// bits 0x21 and almId 0x20 differ. Many tests count on these exact lengths.
const char *SCENARIO = R"({
  "familyId": 28,
  "records": {
    "0x0000010100000001": {"hex": "0102030405"},
    "0x0000010100000002": [{"hex": "aa"}, {"hex": "bbcc", "modemId": 2}],
    "0x0000010100000007": {"hex": "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
    "0x0000010200020021": {"almId": "0x20", "subEventFlag": 1, "hex": "0708"}
  }
})";

// Two indications 20 ms apart, then a notification at 100 ms. The gap keeps the order 9, 9, 3
// predictable, which the test relies on.
const char *SCHEDULED = R"({
  "records": {"0x0000010100010010": {"hex": "1111"}},
  "schedule": [
    {"action": "indication", "key": "0x0000010100010010", "type": 9, "modemId": 1, "atMs": 0, "everyMs": 20, "count": 2},
    {"action": "notification", "result": 4, "atMs": 100}
  ]
})";

// Builds a whole request: 16 bytes of netlink head, 4 of generic netlink head, 12 bytes left zero,
// the 12-byte message head at 32 and the payload at 44. The lengths at 0 and 40 always agree with
// the payload here, so a test that wants a malformed request has to overwrite them afterwards. A
// 12-byte payload gives 56 bytes in all.
Bytes ChrRequest(uint32_t msgType, uint32_t msgSn, const Bytes &payload)
{
    Bytes b(44, 0);
    Put16(b, 4, FAMILY);
    Put16(b, 6, 1);
    Put32(b, 12, PID);
    b[16] = 1;
    b[17] = 1;
    Put32(b, 32, msgType);
    Put32(b, 36, msgSn);
    Put32(b, 40, static_cast<uint32_t>(payload.size()));
    b.resize(44 + payload.size());
    for (size_t i = 0; i < payload.size(); ++i) {
        b[44 + i] = payload[i];
    }
    // The total is written last because it has to include the payload added by the resize.
    Put32(b, 0, static_cast<uint32_t>(b.size()));
    return b;
}

// Builds the 8-byte payload of a query or setting: module id at 0, modem id at 4, almId at 6. The
// records in a confirmation start with the same three fields at the same offsets.
Bytes Flag(uint32_t moduleId, uint16_t modemId, uint16_t almId)
{
    Bytes b(8, 0);
    Put32(b, 0, moduleId);
    Put16(b, 4, modemId);
    Put16(b, 6, almId);
    return b;
}

// One kernel message as the service's reader sees it.
struct KernelMsg {
    // Taken from the last segment only; the control words of earlier segments are used just to see
    // that more follows.
    uint32_t control = 0;
    uint32_t msgType = 0;
    uint32_t msgSn = 0;
    uint32_t msgLen = 0;
    Bytes payload;
};

// Gives each test a fresh sysroot, a running simulator with SCENARIO loaded and a client socket.
// The simulator runs in the test process, so a test can drive it both through the socket and
// through direct calls such as HandleControl or SetSegmentSize. Faults, segment size and the list
// of received messages belong to that one simulator and do not leak into the next test.
class ModemSimTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may take a started
    // simulator and a working client for granted.
    void SetUp() override
    {
        Sim::SimConfig config;
        config.sysroot = m_dir.Path();
        config.scenarioText = SCENARIO;
        std::string error;
        ASSERT_TRUE(m_sim.Start(config, error)) << error;
        ASSERT_TRUE(m_client.Ok());
    }
    // Runs after a failed test too, so a test needs no Stop of its own unless it wants to restart
    // with another scenario.
    void TearDown() override { m_sim.Stop(); }

    // ASSERT_TRUE leaves only this helper, not the calling test. After a failed send the test goes
    // on and normally fails again at its next read.
    void Send(const Bytes &b) { ASSERT_TRUE(m_client.SendToPath(m_sim.GetEmulatorPath(), b)); }
    // Reads one message, reassembling segments; false when none comes in time.
    bool ReadMsg(KernelMsg &msg, int *segments = nullptr, int timeoutMs = 2000)
    {
        // Collects what follows the 60-byte head of each datagram. The 12-byte message head stands
        // only at the front of the joined body, so type, serial and length can be read only once
        // all segments are in.
        Bytes body;
        int count = 0;
        while (true) {
            Bytes d;
            // The timeout applies to each datagram, not to the whole message. On a timeout in the
            // middle of a message msg stays unchanged, and the segments already taken from the
            // socket are lost.
            if (!m_client.Recv(d, timeoutMs)) {
                return false;
            }
            // These checks are EXPECT and not ASSERT because ASSERT returns without a value, which
            // a function returning bool does not allow.
            EXPECT_GE(d.size(), 60u);
            EXPECT_LE(d.size(), 4096u);
            EXPECT_EQ(Get32(d, 0), d.size());
            EXPECT_EQ(Get16(d, 4), FAMILY);
            ++count;
            uint32_t control = Get32(d, 48);
            body.insert(body.end(), d.begin() + 60, d.end());
            // The top two bits of the control word tell the place of a segment, and the value 2
            // means that more follow: 0x80000000 >> 30 is 2. Any other value ends the message, so
            // an unsegmented one ends on its first pass.
            if ((control >> 30) != 2) {
                msg.control = control;
                break;
            }
        }
        if (segments != nullptr) {
            *segments = count;
        }
        msg.msgType = Get32(body, 0);
        msg.msgSn = Get32(body, 4);
        msg.msgLen = Get32(body, 8);
        msg.payload.assign(body.begin() + 12, body.end());
        // The length in the message head must cover the joined payload exactly; a lost or repeated
        // segment shows up here.
        EXPECT_EQ(msg.payload.size(), msg.msgLen);
        return true;
    }
    // Waits the full time when all is quiet, so each call costs a passing test that long. A
    // datagram that does arrive is consumed and cannot be read afterwards.
    bool NothingComes(int ms = 300)
    {
        Bytes d;
        return !m_client.Recv(d, ms);
    }

    // Declared before the simulator and therefore destroyed after it, so the sysroot object
    // outlives the simulator that works in it.
    KivTest::TempDir m_dir;
    Sim::ModemSimulator m_sim;
    KivTest::RawDgramSocket m_client;
};

TEST_F(ModemSimTest, ScheduleRunsAfterFamilyResolution)
{
    // The fixture has already started the simulator with SCENARIO; it is stopped and started again
    // on the same sysroot to load the schedule.
    m_sim.Stop();
    Sim::SimConfig config;
    config.sysroot = m_dir.Path();
    config.scenarioText = SCHEDULED;
    std::string error;
    ASSERT_TRUE(m_sim.Start(config, error)) << error;
    // The first entry is due at 0 ms, so 150 ms of silence shows that the clock does not start
    // with the simulator but with the family request below.
    EXPECT_TRUE(NothingComes(150));
    Send(FamilyRequest("kiv_genl", PID));
    Bytes reply;
    ASSERT_TRUE(m_client.Recv(reply));
    // Scheduled messages answer no request and carry the serial number 0.
    for (uint32_t type : {9u, 9u, 3u}) {
        KernelMsg m;
        ASSERT_TRUE(ReadMsg(m));
        EXPECT_EQ(m.msgType, type);
        EXPECT_EQ(m.msgSn, 0u);
        if (type == 9) {
            EXPECT_EQ(Get16(m.payload, 4), 1u);
            // The record sets no almId, so the low 16 bits of the key 0x0000010100010010 are
            // expected: 0x10.
            EXPECT_EQ(Get16(m.payload, 6), 0x10u);
        } else {
            EXPECT_EQ(Get32(m.payload, 12), 4u);
        }
    }
    // Shows that "count": 2 ended the repetition; at 20 ms apart, a third indication would fall
    // well within this wait.
    EXPECT_TRUE(NothingComes());
}

TEST_F(ModemSimTest, FamilyResolution)
{
    Send(FamilyRequest("kiv_genl", PID));
    Bytes reply;
    ASSERT_TRUE(m_client.Recv(reply));
    // 16 is the fixed id of the generic netlink controller, which answers family lookups.
    EXPECT_EQ(Get16(reply, 4), 16u);
    EXPECT_EQ(Get32(reply, 12), PID);
    // Read as the service reads it: skip the first attribute, the id follows.
    uint32_t next = 20 + ((Get16(reply, 20) + 3u) & ~3u);
    EXPECT_EQ(Get16(reply, 22), 2u);
    EXPECT_EQ(Get16(reply, next + 2), 1u);
    EXPECT_EQ(Get16(reply, next + 4), FAMILY);

    Send(FamilyRequest("other_family"));
    ASSERT_TRUE(m_client.Recv(reply));
    // Type 2 is a netlink error message. Its code follows the 16-byte head as a negative errno,
    // and -2 is ENOENT: there is no such family.
    EXPECT_EQ(Get16(reply, 4), 2u);
    EXPECT_EQ(static_cast<int32_t>(Get32(reply, 16)), -2);
}

TEST_F(ModemSimTest, QueryAnsweredWithReplyAndConfirmation)
{
    // A query is answered by two messages with the query's serial number: first the reply with the
    // result, then the confirmation with the records.
    Send(ChrRequest(1, 7, Flag(0x101, 1, 0x2)));
    KernelMsg reply;
    ASSERT_TRUE(ReadMsg(reply));
    EXPECT_EQ(reply.msgType, 23u);
    EXPECT_EQ(reply.msgSn, 7u);
    ASSERT_EQ(reply.msgLen, 16u);
    EXPECT_EQ(Get32(reply.payload, 0), 0x101u);
    EXPECT_EQ(Get16(reply.payload, 6), 0x2u);
    // The result code, at offset 12 of the reply; 0 means success.
    EXPECT_EQ(Get32(reply.payload, 12), 0u);
    KernelMsg cnf;
    ASSERT_TRUE(ReadMsg(cnf));
    EXPECT_EQ(cnf.msgType, 4u);
    EXPECT_EQ(cnf.msgSn, 7u);
    // Two records: 24-byte heads, modem id from the query unless the record names one.
    ASSERT_EQ(cnf.msgLen, 24u + 1 + 24 + 2);
    EXPECT_EQ(Get32(cnf.payload, 0), 0x101u);
    EXPECT_EQ(Get16(cnf.payload, 4), 1u);
    EXPECT_EQ(Get16(cnf.payload, 6), 0x2u);
    // Each record head ends with the data length at offset 20. The first record has 1 data byte,
    // so the second one starts at 24 + 1 = 25, the base of the offsets below.
    EXPECT_EQ(Get32(cnf.payload, 20), 1u);
    EXPECT_EQ(cnf.payload[24], 0xAA);
    EXPECT_EQ(Get16(cnf.payload, 25 + 4), 1u);
    EXPECT_EQ(Get32(cnf.payload, 25 + 20), 2u);
    EXPECT_EQ(cnf.payload[25 + 24], 0xBB);
}

TEST_F(ModemSimTest, LongConfirmationSegmented)
{
    struct Case {
        uint32_t segment;
        int segments;
    };
    // Body: 12 head bytes + 24 record head + 90 data = 126.
    for (const Case &c : {Case {4036, 1}, Case {126, 1}, Case {125, 2}, Case {40, 4}, Case {60, 3}}) {
        SCOPED_TRACE(c.segment);
        m_sim.SetSegmentSize(c.segment);
        Send(ChrRequest(1, 9, Flag(0x101, 0, 0x7)));
        KernelMsg reply;
        ASSERT_TRUE(ReadMsg(reply));
        EXPECT_EQ(reply.msgType, 23u);
        KernelMsg cnf;
        int segments = 0;
        ASSERT_TRUE(ReadMsg(cnf, &segments));
        EXPECT_EQ(segments, c.segments);
        EXPECT_EQ(cnf.msgType, 4u);
        // The message length leaves out the 12-byte message head: 24 + 90 = 114, whatever the
        // segment size.
        EXPECT_EQ(cnf.msgLen, 114u);
        EXPECT_EQ(Get32(cnf.payload, 20), 90u);
    }
}

TEST_F(ModemSimTest, BurstLongerThanTheReceiveQueueArrivesWhole)
{
    // 2 messages per query, 5 segments for the confirmation: far beyond a 10-datagram queue.
    m_sim.SetSegmentSize(40);
    // Each query brings 5 datagrams: the reply, whose 12 + 16 = 28 bytes fit into one segment, and
    // 4 for the confirmation. That makes 20 in all, and the simulator has to hold back what the
    // queue cannot take yet without losing or reordering it.
    for (uint32_t sn = 1; sn <= 4; ++sn) {
        Send(ChrRequest(1, sn, Flag(0x101, 0, 0x7)));
    }
    usleep(200000);  // let the queue fill while nobody reads
    for (uint32_t sn = 1; sn <= 4; ++sn) {
        SCOPED_TRACE(sn);
        KernelMsg reply;
        KernelMsg cnf;
        int segments = 0;
        ASSERT_TRUE(ReadMsg(reply));
        ASSERT_TRUE(ReadMsg(cnf, &segments));
        EXPECT_EQ(reply.msgSn, sn);
        EXPECT_EQ(cnf.msgSn, sn);
        EXPECT_EQ(segments, 4);
        EXPECT_EQ(cnf.msgLen, 114u);
    }
}

TEST_F(ModemSimTest, SwitchAnsweredWithSerialZero)
{
    // A switch message has a 12-byte payload with the switch value at offset 8. It is answered by
    // a reply alone, without a confirmation.
    Bytes payload(12, 0);
    Put32(payload, 8, 1);
    Send(ChrRequest(24, 0, payload));
    KernelMsg reply;
    ASSERT_TRUE(ReadMsg(reply));
    EXPECT_EQ(reply.msgSn, 0u);
    EXPECT_EQ(reply.msgType, 23u);
    EXPECT_EQ(Get32(reply.payload, 12), 0u);
    auto received = m_sim.GetReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].chr);
    // Counts what follows the first 20 bytes of the request: 12 zero bytes + 12 of message head +
    // 12 of payload.
    EXPECT_EQ(received[0].chrLen, 36u);
    EXPECT_EQ(received[0].msgType, 24u);
    EXPECT_EQ(received[0].msgSn, 0u);
    EXPECT_EQ(received[0].msgLen, 12u);
}

TEST_F(ModemSimTest, SettingsAndUnknownKeys)
{
    struct Case {
        uint32_t type;
        Bytes payload;
        uint32_t replyType;
    };
    // Types 20 to 22 are accepted with a plain reply, and 22 even with a payload that is no flag.
    // The query for an unknown module gets 25 in place of 23.
    const std::vector<Case> cases = {
        {20, Flag(0x101, 0, 1), 23}, {21, Flag(0x101, 0, 1), 23}, {22, Bytes {1, 2, 3}, 23},
        {1, Flag(0x999, 0, 1), 25},  // no records: the query fails
    };
    uint32_t sn = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Send(ChrRequest(c.type, ++sn, c.payload));
        KernelMsg reply;
        ASSERT_TRUE(ReadMsg(reply));
        EXPECT_EQ(reply.msgType, c.replyType);
        EXPECT_EQ(reply.msgSn, sn);
    }
    // No confirmation may follow the last, failed query. One after an earlier case would already
    // have been read as the next case's reply.
    EXPECT_TRUE(NothingComes());
}

TEST_F(ModemSimTest, Faults)
{
    struct Case {
        const char *fault;
        std::vector<uint32_t> types; // messages that arrive, in order
        bool garbage;
    };
    // A working query yields 23 and then 4, so each case shows what its fault takes away. The drop
    // fault is limited to one key, the others hit by kind of request.
    const std::vector<Case> cases = {
        {R"({"match":"query","key":"0x0000010100000001","kind":"drop","times":1})", {}, false},
        {R"({"match":"query","kind":"fail","times":1})", {25}, false},
        {R"({"match":"query","kind":"noConfirm","times":1})", {23}, false},
        {R"({"match":"query","kind":"delay","ms":50,"times":1})", {23, 4}, false},
        {R"({"match":"query","kind":"garbage","hex":"a5a5a5a5","times":1})", {}, true},
        {R"({"match":"setting","kind":"drop","times":1})", {23, 4}, false},  // does not hit a query
    };
    uint32_t sn = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Each fault text is a JSON object of its own; skipping its opening brace lets its fields
        // follow the "cmd" field in one object.
        std::string answer = m_sim.HandleControl(std::string(R"({"cmd":"fault",)") + (c.fault + 1));
        ASSERT_EQ(answer, R"({"ok":true})");
        Send(ChrRequest(1, ++sn, Flag(0x101, 0, 1)));
        // The garbage is 4 bytes long and has no head to parse, so it is read directly and not
        // with ReadMsg.
        if (c.garbage) {
            Bytes d;
            ASSERT_TRUE(m_client.Recv(d));
            EXPECT_EQ(d, (Bytes {0xa5, 0xa5, 0xa5, 0xa5}));
        }
        for (uint32_t type : c.types) {
            KernelMsg m;
            ASSERT_TRUE(ReadMsg(m));
            EXPECT_EQ(m.msgType, type);
            EXPECT_EQ(m.msgSn, sn);
        }
        // Also catches a confirmation that a fault should have held back. The wait is longer than
        // the 50 ms of the delay case.
        EXPECT_TRUE(NothingComes(150));
        // The setting fault was not used up by the query and would otherwise stay armed.
        m_sim.ClearFaults();
    }
    // A used-up fault is gone: the next query is answered in full.
    m_sim.AddFault([] {
        Sim::FaultSpec f;
        f.kind = Sim::FaultSpec::Kind::DROP;
        f.times = 1;
        return f;
    }());
    Send(ChrRequest(1, 50, Flag(0x101, 0, 1)));
    EXPECT_TRUE(NothingComes());
    Send(ChrRequest(1, 51, Flag(0x101, 0, 1)));
    KernelMsg m;
    ASSERT_TRUE(ReadMsg(m));
    EXPECT_EQ(m.msgSn, 51u);
}

TEST_F(ModemSimTest, IndicationsAndNotificationsOnCommand)
{
    // Indications and notifications answer no request, so the client first makes itself known with
    // a family request.
    Send(FamilyRequest("kiv_genl", PID));
    Bytes reply;
    ASSERT_TRUE(m_client.Recv(reply));
    EXPECT_EQ(m_sim.HandleControl(R"({"cmd":"indicate","key":"0x0000010200020021","type":10})"), R"({"ok":true})");
    KernelMsg ind;
    ASSERT_TRUE(ReadMsg(ind));
    EXPECT_EQ(ind.msgType, 10u);
    // Records of type 10 have a 52-byte head, against 24 bytes for type 9. The almId at 6 comes
    // from the record, while 0x21 at 44 comes from the low bits of the key and 1 at 48 from
    // subEventFlag.
    ASSERT_EQ(ind.msgLen, 52u + 2);
    EXPECT_EQ(Get16(ind.payload, 6), 0x20u);
    EXPECT_EQ(Get16(ind.payload, 10), 6u);
    EXPECT_EQ(Get32(ind.payload, 20), 2u);
    EXPECT_EQ(Get16(ind.payload, 44), 0x21u);
    EXPECT_EQ(Get32(ind.payload, 48), 1u);
    EXPECT_EQ(ind.payload[52], 7u);
    EXPECT_EQ(m_sim.HandleControl(R"({"cmd":"notify","result":9})"), R"({"ok":true})");
    KernelMsg note;
    ASSERT_TRUE(ReadMsg(note));
    EXPECT_EQ(note.msgType, 3u);
    EXPECT_EQ(Get32(note.payload, 12), 9u);
}

TEST_F(ModemSimTest, MalformedRequestsLeaveItServing)
{
    Bytes nameTooLong = FamilyRequest("kiv_genl", PID);
    Put16(nameTooLong, 20, 0xFFF0);
    Bytes nameZero = FamilyRequest("kiv_genl", PID);
    Put16(nameZero, 20, 0);
    Bytes shortChr = ChrRequest(1, 3, Flag(0x101, 0, 1));
    // Cuts the request just before the payload length at offset 40. The total length is corrected
    // to match, so only the message head is at fault.
    shortChr.resize(40);
    Put32(shortChr, 0, 40);
    Bytes lenBeyond = ChrRequest(1, 4, Flag(0x101, 0, 1));
    // The datagram itself stays 52 bytes long.
    Put32(lenBeyond, 0, 4000);
    Bytes msgLenBeyond = ChrRequest(1, 5, Bytes {1, 2, 3});
    Put32(msgLenBeyond, 40, 9999);
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"empty", Bytes {}},
        {"one byte", Bytes {1}},
        {"nlmsg_len below the head", Bytes(24, 0)},
        {"name attribute past the end", nameTooLong},
        {"name attribute of length 0", nameZero},
        {"CHR head cut short", shortChr},
        {"nlmsg_len beyond the datagram", lenBeyond},
        {"query with a 3-byte flag", msgLenBeyond},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Send(c.second);
    }
    // Controller errors may come back for some; what matters is a normal answer afterwards.
    Send(ChrRequest(1, 77, Flag(0x101, 0, 1)));
    // Datagrams sent for the malformed requests may come first. The loop skips them until one
    // carries the serial 77, found 4 bytes into the body behind the 60-byte head; the size check
    // keeps both reads within the datagram.
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        Bytes d;
        ASSERT_TRUE(m_client.Recv(d));
        answered = d.size() >= 68 && Get16(d, 4) == FAMILY && Get32(d, 60 + 4) == 77u;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(m_sim.IsRunning());
    // Malformed datagrams are listed as received too, even the empty one: 8 cases and the final
    // query make 9.
    EXPECT_EQ(m_sim.GetReceived().size(), cases.size() + 1);
}

TEST_F(ModemSimTest, ControlChannelAnswers)
{
    struct Case {
        const char *line;
        const char *answerStart;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"ping"})", R"({"emulator":)"},
        {R"({"cmd":"nope"})", R"({"error":"unknown command \"nope\"","ok":false})"},
        {"not json", R"({"error":"not a JSON object","ok":false})"},
        {R"({"cmd":"indicate","key":"0x1"})", R"({"error":"no records for this key","ok":false})"},
        {R"({"cmd":"fault","kind":"explode"})", R"({"error":"a fault needs)"},
        {R"({"cmd":"raw","hex":"zz"})", R"({"error":"needs \"hex\"","ok":false})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer = m_sim.HandleControl(c.line);
        // Compares only the start of the answer, since the ping answer contains a path that
        // differs on each run and the full fault message is not of interest here.
        EXPECT_EQ(answer.compare(0, strlen(c.answerStart), c.answerStart), 0) << answer;
    }
    // Through the socket: the switch message listed with its bytes.
    Bytes payload(12, 0);
    Send(ChrRequest(24, 0, payload));
    // Sending returns before the simulator has read the datagram; without this wait the list asked
    // for below could still be empty.
    ASSERT_TRUE(m_sim.WaitForReceived(1, 2000));
    KivTestProcess::Fd sock(socket(AF_UNIX, SOCK_STREAM, 0));
    int fd = sock.Get();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays terminated.
    strncpy(addr.sun_path, m_sim.GetControlPath().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Requests and answers on the control socket are single lines; the line feed ends the request
    // here and the read below.
    std::string line = R"({"cmd":"received"})" "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string answer = KivTestProcess::ReadFor(fd, 1 << 20, 5, '\n');
    auto j = nlohmann::json::parse(answer);
    ASSERT_EQ(j["messages"].size(), 1u);
    EXPECT_EQ(j["messages"][0]["chrLen"], 36);
    EXPECT_EQ(j["messages"][0]["msgType"], 24);
    EXPECT_EQ(j["messages"][0]["msgSn"], 0);
    // The whole datagram, 44 + 12 bytes; chrLen is the same without the first 20.
    EXPECT_EQ(j["messages"][0]["len"], 56);
}

TEST_F(ModemSimTest, SliceCounterAndAmcPort)
{
    std::ifstream in(m_dir.Path() + "/proc/getslice");
    std::string text;
    in >> text;
    // Checked first because stoull throws on an empty string. The counter is written as bare
    // lowercase hex digits without a 0x prefix.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_GT(std::stoull(text, nullptr, 16), 0u);

    // O_NOCTTY keeps the terminal device from becoming the controlling terminal of the test
    // process.
    KivTestProcess::Fd portFd(open((m_dir.Path() + "/dev/appvcomAMC").c_str(), O_RDWR | O_NOCTTY));
    int port = portFd.Get();
    ASSERT_GE(port, 0);
    const uint8_t out[] = {0x01, 0x0a, 0x02, 0x03};   // raw: the line feed stays a line feed
    ASSERT_EQ(write(port, out, sizeof(out)), 4);
    EXPECT_TRUE(KivTestProcess::PollUntil(2, [&] { return !m_sim.GetAmcReceived().empty(); }));
    auto got = m_sim.GetAmcReceived();
    ASSERT_EQ(got.size(), 1u);
    // The four bytes have to arrive unchanged and as one entry, so the port must not translate or
    // split at the line feed.
    EXPECT_EQ(got[0], Bytes(out, out + 4));
    std::string error;
    ASSERT_TRUE(m_sim.SendAmc(Bytes {9, 8, 7}, error)) << error;
    std::string in3 = KivTestProcess::ReadFor(port, 3, 5);
    EXPECT_EQ(Bytes(in3.begin(), in3.end()), (Bytes {9, 8, 7}));
}

} // namespace

TEST_F(ModemSimTest, IndicationOfSeveralKeysAndFloods)
{
    Send(FamilyRequest("kiv_genl", PID));
    Bytes reply;
    ASSERT_TRUE(m_client.Recv(reply));
    // One message: the record of key 1, then both records of key 2.
    EXPECT_EQ(m_sim.HandleControl(R"({"cmd":"indicate","keys":["0x0000010100000001","0x0000010100000002"]})"),
              R"({"ok":true})");
    KernelMsg ind;
    ASSERT_TRUE(ReadMsg(ind));
    EXPECT_EQ(ind.msgType, 9u);
    // Records of several keys are packed without padding, in the order of the keys: they start at
    // 0, at 29 and at 29 + 25 = 54.
    ASSERT_EQ(ind.msgLen, (24u + 5) + (24 + 1) + (24 + 2));
    EXPECT_EQ(Get16(ind.payload, 6), 1u);
    EXPECT_EQ(Get16(ind.payload, 29 + 6), 2u);
    EXPECT_EQ(ind.payload[29 + 24], 0xaa);
    EXPECT_EQ(Get16(ind.payload, 29 + 25 + 4), 2u); // the second record of key 2 names modem 2
    // Five indications of one record each, the sequence number over the first four data bytes.
    EXPECT_EQ(m_sim.HandleControl(R"({"cmd":"flood","count":5,"keys":["0x0000010100000001"],"firstSeq":7})"),
              R"({"ok":true})");
    for (uint32_t i = 0; i < 5; ++i) {
        KernelMsg m;
        ASSERT_TRUE(ReadMsg(m)) << i;
        ASSERT_EQ(m.msgLen, 29u) << i;
        // The record's data is 01 02 03 04 05. The sequence number, 7 to 11 here, replaces the
        // first four bytes and the fifth stays 5. A record of this length therefore shows both the
        // number and that the rest is kept.
        EXPECT_EQ(Get32(m.payload, 24), 7 + i) << i;
        EXPECT_EQ(m.payload[28], 5u) << i;
    }
    EXPECT_TRUE(NothingComes());
    // Asked only after the silence above, when the flood has had time to finish.
    EXPECT_EQ(m_sim.HandleControl(R"({"cmd":"floodStatus"})"), R"({"ok":true,"running":false,"sent":5,"total":5})");
    struct Case {
        const char *name;
        const char *cmd;
        const char *error;
    } cases[] = {
        {"no_keys", R"({"cmd":"flood","count":5})", "a non-empty list of record keys"},
        {"count_zero", R"({"cmd":"flood","count":0,"keys":["0x0000010100000001"]})", "from 1 to 10000000"},
        {"type_11", R"({"cmd":"flood","count":1,"type":11,"keys":["0x0000010100000001"]})", "is 9 or 10"},
        {"unknown_key", R"({"cmd":"flood","count":1,"keys":["0x0000010100000009"]})", "no records for key"},
        {"indicate_unknown_key", R"({"cmd":"indicate","keys":["0x0000010100000001","0x9"]})", "no records for key"},
    };
    for (const Case &c : cases) {
        std::string answer = m_sim.HandleControl(c.cmd);
        EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << c.name << ": " << answer;
        EXPECT_NE(answer.find(c.error), std::string::npos) << c.name << ": " << answer;
    }
    // A refused command sends nothing at all, not even the known first key of the last case.
    EXPECT_TRUE(NothingComes());
}
