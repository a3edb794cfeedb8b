// Client registry and delivery with local callback objects.
#include <gtest/gtest.h>

#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"
#include "log_capture.h"
#include "common/service_test_support.h"

using KivServiceTest::FakeCallback;
using KivServiceTest::Le16;
using KivServiceTest::Le32;
using KivServiceTest::MakeCallback;
using KivServiceTest::MakeRecipient;
using KivServiceTest::Received;
using KivServiceTest::Request;
using ZeKivService::KivServer;
using ZeKivService::KivServiceManager;

namespace {
// Exercises the client registry and its delivery paths inside one process, with fake callbacks in
// place of remote clients. The registry and the engine are singletons, so the fixture resets both
// before each test, makes the registry the engine's sink, and removes leftover clients afterwards.
// Callbacks made through Add write to one shared journal under their client id, which lets a test
// see the order of delivery across clients. Captured log lines serve as the second source of
// evidence, mainly for refusals.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        Mgr().ResetState();
        ZeKivService::KivServer::GetInstance().ResetState();
        ZeKivService::KivServer::GetInstance().SetClientSink(&Mgr());
        // Starting value for the override test, which needs a non-zero override to see it cleared.
        ZeKivService::KivServer::GetInstance().SetDataFilter(1);
    }
    void TearDown() override
    {
        // Deleted as died, so no detach is tried on callbacks whose recipient was not attached.
        for (uint32_t id = 0; id < 64; ++id) {
            (void)Mgr().DeleteClient(id, true);
        }
        Mgr().ResetState();
    }
    static KivServiceManager &Mgr() { return KivServiceManager::GetInstance(); }
    // Leaves the recipient unattached, so deleting such a client with isDied false logs a detach
    // failure. Tests that count detaches attach a recipient themselves.
    OHOS::sptr<FakeCallback> Add(uint32_t id, uint32_t funcFilter)
    {
        OHOS::sptr<FakeCallback> cb = MakeCallback(&m_journal, static_cast<int>(id));
        EXPECT_TRUE(Mgr().AddClient(id, funcFilter, cb, MakeRecipient()));
        return cb;
    }

    KivPlatform::LogCapture m_logs;
    std::vector<std::pair<int, Received>> m_journal;
};

TEST_F(Registry, CapacityIs33AndFullRefusesReRegistration)
{
    for (uint32_t id = 1; id <= 32; ++id) {
        Add(id, 1);
    }
    Add(33, 1);
    // The registrations above may have logged; clearing first lets the check below show that a
    // refusal at capacity is silent.
    m_logs.Clear();
    EXPECT_FALSE(Mgr().AddClient(34, 1, MakeCallback(), MakeRecipient()));
    // Id 5 is already registered, yet it is refused too: the capacity check comes before any
    // replacement, so a full registry cannot even renew an entry.
    EXPECT_FALSE(Mgr().AddClient(5, 1, MakeCallback(), MakeRecipient()));
    EXPECT_TRUE(m_logs.Entries().empty()) << m_logs.Dump();
    EXPECT_TRUE(Mgr().DeleteClient(33, false));
    EXPECT_TRUE(Mgr().AddClient(34, 1, MakeCallback(), MakeRecipient()));
}

TEST_F(Registry, ReRegistrationReplacesEntryAndDetachesPreviousRecipient)
{
    OHOS::sptr<FakeCallback> first = MakeCallback();
    auto firstRecipient = MakeRecipient();
    // AddClient does not attach the recipient, so it is attached here to give the replacement
    // something to detach.
    ASSERT_TRUE(first->RemoteObj().AddDeathRecipient(firstRecipient));
    ASSERT_TRUE(Mgr().AddClient(7, 3, first, firstRecipient));
    // Bytes 8 to 11 are the format in little-endian order, here 2. The first registration thus has
    // a non-default format that must not pass to the second.
    std::vector<uint8_t> format = {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    Mgr().ProcDataFormatReq(7, format.data(), 12);

    OHOS::sptr<FakeCallback> second = MakeCallback();
    ASSERT_TRUE(Mgr().AddClient(7, 8, second, MakeRecipient()));
    EXPECT_EQ(first->RemoteObj().Attached(), 0u);
    EXPECT_EQ(first->RemoteObj().removes, 1);

    uint32_t funcFilter = 0;
    // Starts at 9, so the 0 expected below has to come from the call.
    uint32_t dataFormat = 9;
    ASSERT_TRUE(Mgr().GetClientInfo(7, funcFilter, dataFormat));
    EXPECT_EQ(funcFilter, 8u);
    EXPECT_EQ(dataFormat, 0u);
    std::vector<uint8_t> rec(12, 0xAA);
    // Confirms that the replacement also switched the callback used for delivery, not only the
    // stored filter.
    EXPECT_TRUE(Mgr().SendCnfMsg(7, 0x1004, rec.data(), 12));
    EXPECT_TRUE(first->Messages().empty());
    EXPECT_EQ(second->Messages().size(), 1u);
}

TEST_F(Registry, DeleteDetachesOnceUnlessDied)
{
    struct Case {
        bool isDied;
        int removes;
    };
    // A live client needs its recipient removed, once; for a died one the entry is erased and the
    // remote object is left alone.
    for (const Case &c : {Case {false, 1}, Case {true, 0}}) {
        OHOS::sptr<FakeCallback> cb = MakeCallback();
        auto recipient = MakeRecipient();
        ASSERT_TRUE(cb->RemoteObj().AddDeathRecipient(recipient));
        ASSERT_TRUE(Mgr().AddClient(3, 1, cb, recipient));
        EXPECT_TRUE(Mgr().DeleteClient(3, c.isDied));
        EXPECT_EQ(cb->RemoteObj().removes, c.removes) << "isDied " << c.isDied;
        EXPECT_TRUE(m_logs.Contains("DeleteClient success, clientId: 3", LOG_INFO));
    }
    // The loop has already removed id 3, so a repeated delete reports false and logs it.
    EXPECT_FALSE(Mgr().DeleteClient(3, false));
    EXPECT_TRUE(m_logs.Contains("DeleteClient not found ClientId 3", LOG_INFO));
}

TEST_F(Registry, DetachFailureIsLoggedAndEntryStillErased)
{
    Add(4, 1); // its recipient was never attached
    // Success here means that the entry was erased; the failed detach only shows in the log.
    EXPECT_TRUE(Mgr().DeleteClient(4, false));
    EXPECT_TRUE(m_logs.Contains("DeleteClient failed: RemoveDeathRecipient failed", LOG_ERROR));
    uint32_t f = 0;
    uint32_t d = 0;
    EXPECT_FALSE(Mgr().GetClientInfo(4, f, d));
    EXPECT_TRUE(m_logs.Contains("clientId not found: 4", LOG_ERROR));
}

TEST_F(Registry, LateDeathNoticeKeepsNewerRegistration)
{
    auto oldRecipient = MakeRecipient();
    ASSERT_TRUE(Mgr().AddClient(9, 1, MakeCallback(), oldRecipient));
    ASSERT_TRUE(Mgr().AddClient(9, 1, MakeCallback(), MakeRecipient()));
    // The third argument names the registration the notice belongs to. It no longer matches the
    // recipient stored for id 9, so the delete is refused; by id alone it would drop the newer
    // client.
    EXPECT_FALSE(Mgr().DeleteClient(9, true, oldRecipient.GetRefPtr()));
    uint32_t f = 0;
    uint32_t d = 0;
    EXPECT_TRUE(Mgr().GetClientInfo(9, f, d));
}

TEST_F(Registry, DataFormatRequests)
{
    Add(2, 1);
    struct Case {
        uint32_t clientId;
        uint32_t length;
        uint32_t expectFormat;
        const char *log;
    };
    // The rows run in order on one client: the first sets format 2, and the refused ones after it
    // must leave that value in place.
    const Case cases[] = {
        {2, 12, 2, "Set data format succeed, clientId: 2, format: 2"},
        {2, 11, 2, "invalid msg data, clientId: 2, msgLen: 11"},
        {5, 12, 2, "ProcDataFormatReq, ClientId not found: 5"},
    };
    // The format sits in bytes 8 to 11, so 12 bytes are the least that hold it and 11 are refused.
    // The 0xFF lies past the given length and must not matter.
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 0xFF};
    for (const Case &c : cases) {
        m_logs.Clear();
        Mgr().ProcDataFormatReq(c.clientId, payload.data(), c.length);
        uint32_t f = 0;
        uint32_t d = 0;
        ASSERT_TRUE(Mgr().GetClientInfo(2, f, d));
        EXPECT_EQ(d, c.expectFormat);
        EXPECT_TRUE(m_logs.Contains(c.log)) << c.log << "\n" << m_logs.Dump();
    }
    m_logs.Clear();
    Mgr().ProcDataFormatReq(2, nullptr, 12);
    EXPECT_TRUE(m_logs.Contains("invalid msg data, clientId: 2, msgLen: 12", LOG_ERROR));
}

TEST_F(Registry, CheckDataFilterTable)
{
    struct Case {
        uint32_t dataFilter;
        uint32_t funcFilter;
        bool match;
    };
    // A match needs a shared bit: 1 & 3 is 1, while 4 & 3 is 0. A zero data filter therefore
    // matches nobody, even a client with every bit set. The last row covers the top bit.
    const Case cases[] = {{1, 3, true}, {4, 3, false}, {0, 0, false}, {0, 0xFFFFFFFF, false}, {0x80000000, 0x80000001, true}};
    for (const Case &c : cases) {
        EXPECT_EQ(Mgr().CheckDataFilter(c.dataFilter, c.funcFilter), c.match) << c.dataFilter << " " << c.funcFilter;
    }
    EXPECT_TRUE(m_logs.Contains("CheckDataFilter, dataFilter: 4, funcFilter: 3", LOG_DEBUG));
}

// The mask has to equal 1, not merely contain that bit: 5 includes it and still clears the
// override. Registering with 1 afterwards does not bring it back.
TEST_F(Registry, DataFilterOverrideClearedByAnyMaskButOne)
{
    struct Case {
        uint32_t funcFilter;
        uint32_t override;
    };
    // In order: 1 keeps the override, the first other mask clears it for good.
    const Case cases[] = {{1, 1}, {5, 0}, {1, 0}};
    for (const Case &c : cases) {
        Add(1, c.funcFilter);
        EXPECT_EQ(KivServer::GetInstance().GetDataFilterOverride(), c.override) << c.funcFilter;
    }
}

TEST_F(Registry, AmcReportStopsOnlyWhenLastSubscriberLeaves)
{
    Add(1, 4);
    Add(2, 5);
    Add(3, 1);
    // Masks 4 and 5 contain the AMC bit, value 4, and mask 1 does not, hence two enables from
    // three registrations.
    EXPECT_EQ(m_logs.Count("Enable amc msg"), 2u);
    EXPECT_TRUE(Mgr().DeleteClient(3, true));
    EXPECT_TRUE(Mgr().DeleteClient(1, true));
    // Client 2 still has the bit through mask 5, so neither removal so far may stop the report.
    EXPECT_EQ(m_logs.Count("Disable amc msg"), 0u);
    EXPECT_TRUE(Mgr().DeleteClient(2, true));
    EXPECT_EQ(m_logs.Count("Disable amc msg", LOG_INFO), 1u);
    // A re-registration that drops bit 2 from the last subscriber also stops it.
    Add(6, 4);
    Add(6, 1);
    EXPECT_EQ(m_logs.Count("Disable amc msg", LOG_INFO), 2u);
}

TEST_F(Registry, IndicationsAscendingAndFiltered)
{
    // Registered out of order on purpose, so the ascending order in the journal comes from the
    // registry and not from insertion.
    Add(12, 2);
    Add(3, 1);
    Add(7, 3);
    Add(1, 4);
    std::vector<uint8_t> rec(20, 0x11);
    EXPECT_TRUE(Mgr().SendIndMsg(0x1006, 1, rec.data(), 20));
    // Filter 1 shares a bit with masks 1 and 3, clients 3 and 7, but not with 2 or 4.
    ASSERT_EQ(m_journal.size(), 2u);
    EXPECT_EQ(m_journal[0].first, 3);
    EXPECT_EQ(m_journal[1].first, 7);
    for (const auto &entry : m_journal) {
        EXPECT_EQ(entry.second.callback, "data");
        // The 20-byte record plus the 12-byte head.
        EXPECT_EQ(entry.second.msgLen, 32u);
        EXPECT_EQ(entry.second.data.size(), 32u);
    }
    m_journal.clear();
    // True means that the message was accepted, not that anyone received it: filter 0 matches no
    // client.
    EXPECT_TRUE(Mgr().SendIndMsg(0x1006, 0, rec.data(), 20));
    EXPECT_TRUE(m_journal.empty());
}

TEST_F(Registry, BroadcastsGoOnAfterAFailingClient)
{
    OHOS::sptr<FakeCallback> failing = Add(1, 1);
    Add(2, 1);
    // The fake still records a message it answers with an error, so client 1 appears in the
    // journal as well.
    failing->answer = -7;
    std::vector<uint8_t> rec(20, 0x22);
    // One client's failure does not change the result of a broadcast; it only reaches the log.
    EXPECT_TRUE(Mgr().SendIndMsg(0x1006, 1, rec.data(), 20));
    EXPECT_TRUE(Mgr().SendNotifyMsg(0x1016, rec.data(), 12));
    // Two broadcasts to two clients; a loop that stopped at client 1 would leave two entries.
    ASSERT_EQ(m_journal.size(), 4u);
    EXPECT_TRUE(m_logs.Contains("OnDataMsgRecv failed, clientId: 1, msgId: 0x1006, msgLen:32, ret:-7", LOG_ERROR));
    EXPECT_TRUE(m_logs.Contains("OnCtrlMsgRecv failed, clientId: 1, msgId: 0x1016, msgLen:24, ret:-7", LOG_ERROR));
    EXPECT_TRUE(m_logs.Contains("OnCtrlMsgRecv succeed, clientId: 2, msgId: 0x1016", LOG_DEBUG));
}

TEST_F(Registry, NotificationReachesEveryClientUnfiltered)
{
    // Mask 0 could not pass a filter check, so delivery to this client shows that notifications
    // skip it.
    Add(5, 0);
    Add(2, 4);
    std::vector<uint8_t> rec(12, 0x33);
    EXPECT_TRUE(Mgr().SendNotifyMsg(0x1016, rec.data(), 12));
    ASSERT_EQ(m_journal.size(), 2u);
    EXPECT_EQ(m_journal[0].first, 2);
    EXPECT_EQ(m_journal[1].first, 5);
    EXPECT_EQ(m_journal[0].second.callback, "ctrl");
    EXPECT_EQ(m_journal[0].second.msgLen, 24u);
}

TEST_F(Registry, AmcReportOnlyToSubscribers)
{
    Add(1, 1);
    Add(2, 4);
    Add(3, 6);
    std::vector<uint8_t> data(100, 0x5A);
    EXPECT_TRUE(Mgr().SendAmcMsg(data.data(), 100));
    // Masks 4 and 6 contain the AMC bit; client 1 with mask 1 is left out.
    ASSERT_EQ(m_journal.size(), 2u);
    EXPECT_EQ(m_journal[0].first, 2);
    EXPECT_EQ(m_journal[1].first, 3);
    const Received &r = m_journal[0].second;
    EXPECT_EQ(r.callback, "ctrl");
    ASSERT_EQ(r.data.size(), 112u);
    // The reported length leaves out the 12-byte head, although the data holds 112 bytes.
    // Indications and notifications report the whole pack instead.
    EXPECT_EQ(r.msgLen, 100u);
    EXPECT_EQ(Le16(r.data, 4), 0x1101);
    EXPECT_EQ(Le32(r.data, 8), 100u);
    EXPECT_EQ(r.data[111], 0x5A);
    EXPECT_TRUE(m_logs.Contains("CheckDataFilter, dataFilter: 4, funcFilter: 1", LOG_DEBUG));
}

TEST_F(Registry, SendCnfRoutesByIdAndReportsFailures)
{
    OHOS::sptr<FakeCallback> one = Add(1, 1);
    OHOS::sptr<FakeCallback> two = Add(2, 1);
    std::vector<uint8_t> rec(16, 0x44);
    EXPECT_TRUE(Mgr().SendCnfMsg(2, 0x1000, rec.data(), 16));
    EXPECT_TRUE(one->Messages().empty());
    ASSERT_EQ(two->Messages().size(), 1u);
    EXPECT_EQ(two->Messages()[0].msgLen, 28u);
    EXPECT_TRUE(m_logs.Contains("OnCtrlMsgRecv succeed, clientId: 2, msgId: 0x1000, msgLen:28", LOG_DEBUG));

    struct Case {
        uint32_t clientId;
        const uint8_t *msg;
        uint32_t length;
        const char *log;
    };
    // Set after the successful send above, so the last row fails in the client's answer and not in
    // the checks before it.
    two->answer = 5;
    // The confirmation path needs a non-null record of at least 12 bytes and a registered id.
    // Unlike a broadcast, it also returns false when its one client answers with an error.
    const Case cases[] = {
        {1, nullptr, 16, "invalid msg data, clientId: 1, msgId: 0x1000, msgLen: 16"},
        {1, rec.data(), 11, "invalid msg data, clientId: 1, msgId: 0x1000, msgLen: 11"},
        {9, rec.data(), 16, "SendCnfMsg, clientId not found: 9"},
        {2, rec.data(), 16, "OnCtrlMsgRecv failed, clientId: 2, msgId: 0x1000, msgLen:28, ret:5"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(Mgr().SendCnfMsg(c.clientId, 0x1000, c.msg, c.length));
        EXPECT_TRUE(m_logs.Contains(c.log, LOG_ERROR)) << c.log;
    }
    // A null callback is accepted at registration and only noticed on delivery.
    EXPECT_TRUE(Mgr().AddClient(3, 1, nullptr, MakeRecipient()));
    EXPECT_FALSE(Mgr().SendCnfMsg(3, 0x1000, rec.data(), 16));
    EXPECT_TRUE(m_logs.Contains("IKivCallback is a nullptr", LOG_ERROR));
}

TEST_F(Registry, BroadcastInputChecks)
{
    std::vector<uint8_t> rec(20, 0);
    struct Case {
        bool ok;
        // A plain function pointer is enough, since the lambdas below capture nothing and Mgr is
        // static.
        bool (*send)(const uint8_t *, uint32_t);
        const uint8_t *msg;
        uint32_t length;
        const char *log;
    };
    auto ind = [](const uint8_t *m, uint32_t l) { return Mgr().SendIndMsg(0x1006, 1, m, l); };
    auto notify = [](const uint8_t *m, uint32_t l) { return Mgr().SendNotifyMsg(0x1016, m, l); };
    auto amc = [](const uint8_t *m, uint32_t l) { return Mgr().SendAmcMsg(m, l); };
    // The minimum lengths are 20 for an indication, 12 for a notification and 1 for an AMC report.
    // Rows on both sides of each limit fix the boundary, and null fails even with a valid length.
    const Case cases[] = {
        {false, ind, rec.data(), 19, "invalid msg data, msgId: 0x1006, msgLen: 19"},
        {false, ind, nullptr, 20, "invalid msg data, msgId: 0x1006, msgLen: 20"},
        {true, ind, rec.data(), 20, nullptr},
        {false, notify, rec.data(), 11, "invalid msg data, msgId: 0x1016, msgLen: 11"},
        {true, notify, rec.data(), 12, nullptr},
        {false, amc, rec.data(), 0, "invalid msg data, msgLen: 0"},
        {false, amc, nullptr, 5, "invalid msg data, msgLen: 5"},
        {true, amc, rec.data(), 1, nullptr},
    };
    for (const Case &c : cases) {
        m_logs.Clear();
        EXPECT_EQ(c.send(c.msg, c.length), c.ok);
        if (c.log != nullptr) {
            EXPECT_TRUE(m_logs.Contains(c.log, LOG_ERROR)) << c.log;
        }
    }
}

// A group result that cannot be packed (no text, or a head that is not 20 bytes) reaches nobody:
// an empty message would read as a result without content.
TEST_F(Registry, GroupResultThatCannotBePackedIsNotDelivered)
{
    // Mask 1 matches the filter used below, so an empty journal cannot be put down to filtering.
    Add(1, 1);
    struct Case {
        const char *name;
        bool ind;
        uint32_t length;
        std::string json;
    } cases[] = {
        {"ind_empty_json", true, 20, ""},
        {"cnf_empty_json", false, 20, ""},
        {"ind_head_21", true, 21, "{}"},
        {"cnf_head_19", false, 19, "{}"},
    };
    for (const Case &c : cases) {
        m_journal.clear();
        m_logs.Clear();
        std::vector<uint8_t> head(c.length, 0x10);
        // Both ways of sending are tried because each has to notice the empty pack itself and
        // return false.
        bool sent = c.ind ? Mgr().SendIndMsg(0x1026, 1, head.data(), c.length, c.json)
                          : Mgr().SendCnfMsg(1, 0x1025, head.data(), c.length, c.json);
        EXPECT_FALSE(sent) << c.name;
        EXPECT_TRUE(m_journal.empty()) << c.name;
        EXPECT_TRUE(m_logs.Contains("FillGroupMsgPack, msgLen: " + std::to_string(c.length) +
                                    " == sizeof(GroupResHeader): 20", LOG_INFO)) << c.name;
    }
}

TEST_F(Registry, ModemlogReplyIsRelayedWithClearedHead)
{
    OHOS::sptr<FakeCallback> cb = Add(4, 1);
    // An 8-byte head with the id 0x6A in bytes 4 and 5, then one byte of data.
    std::vector<uint8_t> reply = {1, 2, 3, 4, 0x6A, 0, 1, 0, 0x77};
    Mgr().PostProcCnfMsg(4, reply.data(), 9);
    ASSERT_EQ(cb->Messages().size(), 1u);
    const Received r = cb->Messages()[0];
    ASSERT_EQ(r.data.size(), 21u);
    EXPECT_EQ(r.msgLen, 21u);
    EXPECT_EQ(Le16(r.data, 4), 0x6A);
    EXPECT_EQ(Le32(r.data, 8), 9u);
    // The relayed copy keeps the full 9 bytes, so the pack is 12 + 9 = 21 long, but the reply's
    // own head is zeroed. The id survives only in the pack's head.
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 12, r.data.begin() + 20), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(r.data[20], 0x77);
    EXPECT_EQ(reply[0], 1); // the library's buffer is not written

    // Eight bytes are a head without data, which is refused; the message count below stays at 1.
    Mgr().PostProcCnfMsg(4, reply.data(), 8);
    EXPECT_TRUE(m_logs.Contains("invalid msg data: 0x", LOG_ERROR));
    EXPECT_TRUE(m_logs.Contains("msgLen: 8", LOG_ERROR));
    EXPECT_EQ(cb->Messages().size(), 1u);
}

TEST_F(Registry, RequestRouting)
{
    OHOS::sptr<FakeCallback> cb = Add(1, 1);
    struct Case {
        const char *name;
        std::vector<uint8_t> msg;
        const char *log; // at ERROR
        size_t answers;  // version answers from the engine
    };
    std::vector<uint8_t> kit12 = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    std::vector<uint8_t> twelve(12, 0);
    std::vector<uint8_t> shortReq = Request(0x1000, kit12);
    // A full request here is 24 bytes, a 12-byte head and 12 of payload; 23 is one short of the
    // minimum.
    shortReq.resize(23);
    // Ids 0x0FFF and 0x1000 lie on either side of the split between the modem-log route and the
    // engine. The third argument of Request sets the declared length: 7 is too small for the
    // 8-byte sub-message head, and 13 claims more than the 12 bytes present.
    const Case cases[] = {
        {"short", shortReq, "msgLen: 23", 0},
        {"engine", Request(0x1000, kit12), nullptr, 1},
        {"modemlog", Request(0x0FFF, twelve), nullptr, 0},
        {"modemlog_len_below_8", Request(0x003C, twelve, 7), "invalid msg data: 0x", 0},
        {"modemlog_len_beyond", Request(0x003C, twelve, 13), "msgLen: 13", 0},
    };
    for (const Case &c : cases) {
        m_logs.Clear();
        // Messages pile up in the callback over the rows, so each row is judged by the difference.
        size_t before = cb->Messages().size();
        Mgr().PreProcReqMsg(1, c.msg.data(), static_cast<uint32_t>(c.msg.size()));
        EXPECT_EQ(cb->Messages().size() - before, c.answers) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(m_logs.Contains(c.log, LOG_ERROR)) << c.name << "\n" << m_logs.Dump();
        }
    }
    // The version answer carries the request's KitFlag.
    const Received v = cb->Messages().back();
    EXPECT_EQ(Le16(v.data, 4), 0x1000);
    // The first 8 payload bytes of the request come back right after the 12-byte head, which lets
    // a client pair the answer with its request.
    EXPECT_EQ(std::vector<uint8_t>(v.data.begin() + 12, v.data.begin() + 20), std::vector<uint8_t>(kit12.begin(), kit12.begin() + 8));
    // The modem-log route logs the sub-message's data length.
    m_logs.Clear();
    // The logged length is the 12-byte payload less the 8-byte sub-message head, 4; the id is
    // printed in decimal, 4095 for 0x0FFF. The temporary request lives until the call returns.
    Mgr().PreProcReqMsg(1, Request(0x0FFF, twelve).data(), 24);
    EXPECT_TRUE(m_logs.Contains("Proc modemlogcat ReqMsg, msgId: 4095, msgLen: 4", LOG_DEBUG)) << m_logs.Dump();
    // A length of 40 is long enough, so only the null pointer can cause this refusal.
    Mgr().PreProcReqMsg(1, nullptr, 40);
    EXPECT_TRUE(m_logs.Contains("invalid msg data: 0x0, msgLen: 40", LOG_ERROR));
}

TEST_F(Registry, RegisterServiceOptions)
{
    EXPECT_TRUE(Mgr().RegisterService());
    EXPECT_TRUE(m_logs.Contains("Options: 2678038431, 5000, 5001, 5002, 65536", LOG_INFO));
    // TearDown deals with clients and state and does not call this, so the test stops what it
    // started.
    Mgr().StopService();
}
} // namespace
