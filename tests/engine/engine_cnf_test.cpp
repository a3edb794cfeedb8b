// Confirmations and replies to single requests, delivered to local clients.
#include <gtest/gtest.h>

#include "engine/kiv_server.h"
#include "engine_client_util.h"
#include "engine_sysroot_util.h"
#include "engine_test_util.h"
#include "log_capture.h"
#include "msgparser/ze_json_render_cache.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::ChrFlag;
using ZeKivService::ChrReqInfo;
using ZeKivService::KivServer;

// Plays kernel answers into the engine and checks what reaches registered local clients. A test
// works out the number its next request will get, sends the request through the client layer,
// feeds a kernel message with that number, then reads the callback's record, which first waits for
// queued deliveries. The number ties the steps together: the engine finds the cached request by
// it, and with it the client and kit flag to answer, while the tests look up the same entry to see
// whether it was kept or dropped. The server and its request cache are shared by all tests here,
// so numbers are computed afresh for each request.
class EngineCnf : public KivEngineTest::EngineTest {};

namespace {
constexpr uint32_t CLIENT = 1;

// GenMsgSn uses up the number it returns: if it gives 41, the next request gets 42. Call this
// directly before the request, since another request or GenMsgSn call in between would make the
// result wrong.
uint32_t SnOfNextRequest()
{
    return KivServer::GetInstance().GenMsgSn() + 1;
}

// Sets the flags one after another behind the fixed part of the payload, with no count; the engine
// works out how many there are from the length. The kit seed comes back in the answer's kit flag.
Bytes Query(uint8_t kitSeed, const std::vector<ChrFlag> &flags)
{
    Bytes tail;
    for (const auto &f : flags) {
        Append(tail, FlagBytes(f.moduleId, f.modemId, f.almId));
    }
    return ReqPayload(kitSeed, tail);
}

// Joins the records without padding. The engine steps from one to the next by each record's own
// data length, so a length that overshoots hides the records behind it.
Bytes Records(const std::vector<Bytes> &records)
{
    Bytes b;
    for (const auto &r : records) {
        Append(b, r);
    }
    return b;
}

// The JSON text the renderer gives one record, for comparison.
std::string Render(uint64_t msgKey, const Bytes &data)
{
    std::string text;
    auto &cache = ZeJsonRenderCache::GetInstance();
    // EXPECT is needed here because the ASSERT macros of gtest return without a value and do not
    // compile in a function that returns a string. After a failure the text may therefore be empty
    // or incomplete.
    EXPECT_TRUE(cache.Open(SystemPath(ZeKivService::CHR_MSG_DB_PATH)));
    EXPECT_TRUE(cache.GetJsonContent(msgKey, data.data(), static_cast<unsigned int>(data.size()), text));
    return text;
}
} // namespace

TEST_F(EngineCnf, UpdateJson)
{
    // The members of both objects end up in one object, target first, joined by a comma. An empty
    // text on either side adds nothing, which lets a request start without text and take over that
    // of its first record unchanged.
    struct Case {
        std::string dst;
        std::string src;
        std::string out;
    } cases[] = {
        {"", R"({"B":{"y":2}})", R"({"B":{"y":2}})"},
        {R"({"A":{"x":1}})", "", R"({"A":{"x":1}})"},
        {R"({"A":{"x":1}})", R"({"B":{"y":2}})", R"({"A":{"x":1},"B":{"y":2}})"},
        {R"({"M":{"a":1}})", R"({"subEventId":7})", R"({"M":{"a":1},"subEventId":7})"},
    };
    // Each case is copied because UpdateJson writes the merged text into its first argument.
    for (auto c : cases) {
        ZeKivService::KivRequestCache::UpdateJson(c.dst, c.src);
        EXPECT_EQ(c.dst, c.out);
    }
}

TEST_F(EngineCnf, ChrFlagKeepHouse)
{
    // Removal takes out every entry that equals the flag, duplicates included, and answers how
    // many are left: alm 1, 1, 2 without 1 leaves one. A flag that is not found leaves the list
    // alone but still answers 0, so 0 does not prove the list empty; the fourth case answers 0
    // with two flags in it.
    struct Case {
        std::vector<ChrFlag> flags;
        ChrFlag flag;
        uint32_t left;
        size_t size;
        bool notFound;
    } cases[] = {
        {{{0x101, 0, 1}, {0x101, 0, 2}}, {0x101, 0, 1}, 1, 1, false},
        {{{0x101, 0, 1}, {0x101, 0, 1}, {0x101, 0, 2}}, {0x101, 0, 1}, 1, 1, false},
        {{{0x101, 0, 1}}, {0x101, 0, 1}, 0, 0, false},
        {{{0x101, 0, 1}, {0x101, 0, 2}}, {0x101, 1, 1}, 0, 2, true},
        {{{0x101, 0, 1}}, {0x102, 0, 1}, 0, 1, true},
        {{}, {0x101, 0, 9}, 0, 0, true},
    };
    for (auto c : cases) {
        LogCapture capture;
        EXPECT_EQ(ZeKivService::KivRequestCache::ChrFlagKeepHouse(c.flags, c.flag), c.left);
        EXPECT_EQ(c.flags.size(), c.size);
        EXPECT_EQ(capture.Contains("ChrFlagKeepHouse, chrFlag not found, almId: " + std::to_string(c.flag.almId),
                                   LOG_ERROR),
                  c.notFound);
    }
}

TEST_F(EngineCnf, VersionRecord)
{
    ScopedClient client(CLIENT, 1);
    ASSERT_TRUE(client.Registered());
    Bytes payload = KitFlagBytes(0x10);
    // The request is the 8-byte kit flag and 12 zero bytes. The answer has the same kit flag and 8
    // bytes of version, so the head says 16 and the whole message, with its 12-byte head, is 28
    // bytes.
    payload.resize(20, 0);
    client.Request(0x1000, payload);
    auto msgs = client.Callback().WithId(0x1000);
    ASSERT_EQ(msgs.size(), 1u);
    Bytes expected = KitFlagBytes(0x10);
    Append(expected, {0x01, 0, 0, 0, 0, 0, 0x01, 0});
    EXPECT_EQ(msgs[0].Payload(), expected);
    EXPECT_EQ(msgs[0].HeadLen(), 16u);
    EXPECT_EQ(msgs[0].reportedLen, 28u);
    EXPECT_TRUE(msgs[0].ctrl);
}

TEST_F(EngineCnf, RepliesByRequestKind)
{
    // A query gets an early reply and its data later, so an accepted query must stay cached for
    // the confirmation. Reply type 25 ends it and turns the kernel's 9 into 1 for the client. A
    // setting has nothing more to wait for: whichever reply type comes, its result is passed on
    // unchanged and the entry goes.
    struct Case {
        uint16_t reqId;  // 0x1003 query or a setting
        uint32_t replyType;
        uint32_t result;
        uint16_t answerId;
        uint32_t answerResult;
        bool stays;
    } cases[] = {
        {0x1003, 24, 0, 0x1004, 0, true},
        {0x1003, 23, 7, 0x1004, 7, true},
        {0x1003, 25, 9, 0x1004, 1, false},
        {0x1007, 23, 0, 0x1008, 0, false},
        {0x1009, 23, 4, 0x1010, 4, false},
        {0x1011, 24, 0, 0x1012, 0, false},
        {0x1007, 25, 3, 0x1008, 3, false},
    };
    KernelSink sink;
    RingFeeder ring;
    ScopedClient client(CLIENT, 1);
    for (const auto &c : cases) {
        // The client outlives the cases, and an answer left from an earlier query would spoil the
        // count of one.
        client.Callback().Clear();
        uint32_t sn = SnOfNextRequest();
        client.Request(c.reqId, c.reqId == 0x1003 ? Query(0x21, {{0x101, 0, 1}}) : ReqPayload(0x21, Bytes(8, 1)));
        ASSERT_TRUE(ring.Feed(KernelMsg(c.replyType, sn, ReplyPayload(0x101, 0, 1, c.result))));
        auto msgs = client.Callback().WithId(c.answerId);
        ASSERT_EQ(msgs.size(), 1u) << c.reqId << "/" << c.replyType;
        EXPECT_EQ(msgs[0].HeadLen(), 12u);
        EXPECT_EQ(msgs[0].KitFlag(), KitFlagBytes(0x21));
        EXPECT_EQ(msgs[0].Result(), c.answerResult);
        ChrReqInfo info;
        EXPECT_EQ(KivServer::GetInstance().Requests().GetReqInfo(sn, info), c.stays);
    }
    // A request type the engine never sends is answered with 0xFFFF.
    ChrReqInfo odd;
    // The entry is put into the cache by hand, under a number of its own, because no client
    // request leads to type 99. The reply then finds it by 5000 like any other.
    odd.clientId = CLIENT;
    odd.msgType = 99;
    KivServer::GetInstance().Requests().PutReqInfo(odd, 5000);
    client.Callback().Clear();
    ASSERT_TRUE(ring.Feed(KernelMsg(23, 5000, ReplyPayload(0, 0, 0, 0))));
    EXPECT_EQ(client.Callback().WithId(0xFFFF).size(), 1u);
}

TEST_F(EngineCnf, RawDeliveryOfTwoConfirmations)
{
    KernelSink sink;
    RingFeeder ring;
    ScopedClient client(CLIENT, 1);
    uint32_t sn = SnOfNextRequest();
    // With two flags asked for, the first confirmation strikes off alm 1 and leaves one open, so
    // nothing is delivered and the request stays cached. The second strikes off alm 2, which sends
    // the answer and drops the request. The raw answer carries the second message only.
    client.Request(0x1003, Query(0x31, {{0x101, 0, 1}, {0x101, 0, 2}}));
    LogCapture capture;
    ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, Record(0x101, 0, 1, Bytes(10, 0xA1)))));
    EXPECT_TRUE(capture.Contains("remainChrFlag: 1", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("cnf not prepared", LOG_WARN));
    EXPECT_TRUE(client.Callback().WithId(0x1005).empty());
    ChrReqInfo info;
    ASSERT_TRUE(KivServer::GetInstance().Requests().GetReqInfo(sn, info));
    ASSERT_EQ(info.chrFlags.size(), 1u);
    EXPECT_EQ(info.chrFlags[0].almId, 2);

    Bytes second = KernelMsg(4, sn, Record(0x101, 0, 2, Bytes(10, 0xA2)));
    ASSERT_TRUE(ring.Feed(second));
    auto msgs = client.Callback().WithId(0x1005);
    ASSERT_EQ(msgs.size(), 1u);
    // Kit flag in the slot, then the message from its type on; no JSON text.
    Bytes expected = KitFlagBytes(0x31);
    // The copy skips the first 12 bytes of the kernel head and keeps its type, number and length.
    // Here that makes 8 bytes of kit flag, 12 of head, 24 of record head and 10 of data, 54 in
    // all.
    expected.insert(expected.end(), second.begin() + 12, second.end());
    EXPECT_EQ(msgs[0].Payload(), expected);
    EXPECT_EQ(msgs[0].HeadLen(), expected.size());
    EXPECT_FALSE(KivServer::GetInstance().Requests().GetReqInfo(sn, info));
}

TEST_F(EngineCnf, ConfirmationRecordCases)
{
    // Delivery depends on the count left after the whole message has been walked. A record nobody
    // asked for, alm 9, leaves that count at 0 and is delivered, with an error logged. With the
    // data length of 1000, the second record is swallowed as data of the first, so alm 2 stays
    // open and nothing goes out.
    struct Case {
        std::vector<ChrFlag> asked;
        Bytes payload;
        int64_t msgLen;
        bool delivered;
        const char *log;
    } cases[] = {
        // Every record of a raw confirmation answers its flag.
        {{{0x101, 0, 1}, {0x101, 0, 2}, {0x101, 0, 3}},
         Records({Record(0x101, 0, 1, Bytes(4, 1)), Record(0x101, 0, 2, Bytes(4, 2)), Record(0x101, 0, 3, Bytes(4, 3))}),
         -1, true, nullptr},
        {{{0x101, 0, 1}}, Record(0x101, 0, 9, Bytes(4, 1)), -1, true, "ChrFlagKeepHouse, chrFlag not found, almId: 9"},
        // 24 payload bytes hold no record.
        {{{0x101, 0, 1}}, Record(0x101, 0, 1, {}), -1, false, "remainChrFlag: 1"},
        // A dataLen beyond the payload: the bytes present are used and the walk ends.
        {{{0x101, 0, 1}, {0x101, 0, 2}},
         Records({Record(0x101, 0, 1, Bytes(4, 1), 1000), Record(0x101, 0, 2, Bytes(4, 2))}), -1, false,
         "remainChrFlag: 1"},
        {{{0x101, 0, 1}, {0x101, 0, 2}}, Records({Record(0x101, 0, 1, Bytes(10, 1)), Record(0x101, 0, 2, Bytes(10, 2))}),
         68, true, nullptr},
    };
    KernelSink sink;
    RingFeeder ring;
    ScopedClient client(CLIENT, 1);
    for (const auto &c : cases) {
        client.Callback().Clear();
        uint32_t sn = SnOfNextRequest();
        client.Request(0x1003, Query(0x41, c.asked));
        LogCapture capture;
        ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, c.payload, c.msgLen)));
        EXPECT_EQ(client.Callback().WithId(0x1005).size(), c.delivered ? 1u : 0u) << capture.Dump();
        if (c.log) {
            EXPECT_TRUE(capture.Contains(c.log, LOG_ERROR)) << c.log;
        }
        ChrReqInfo info;
        // A request is kept exactly when nothing was delivered, so that a later confirmation can
        // still complete it.
        EXPECT_EQ(KivServer::GetInstance().Requests().GetReqInfo(sn, info), !c.delivered);
        // Undelivered cases leave their entry behind; it is removed so that it cannot outlast its
        // case.
        KivServer::GetInstance().Requests().RemoveReqInfo(sn);
    }
}

TEST_F(EngineCnf, ConfirmationForVanishedClientIsDropped)
{
    KernelSink sink;
    RingFeeder ring;
    uint32_t sn = 0;
    {
        // The client is unregistered at the end of this block while its request stays in the
        // cache. The confirmation therefore still finds the request but no client, and the entry
        // must be dropped all the same or it would linger.
        ScopedClient client(7, 1);
        sn = SnOfNextRequest();
        client.Request(0x1003, Query(1, {{0x101, 0, 1}}));
    }
    LogCapture capture;
    ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, Record(0x101, 0, 1, Bytes(4, 1)))));
    EXPECT_TRUE(capture.Contains("GetClientInfo failed", LOG_ERROR));
    ChrReqInfo info;
    EXPECT_FALSE(KivServer::GetInstance().Requests().GetReqInfo(sn, info));
}

TEST_F(EngineCnf, JsonDeliveryMergesRecordsOfBothConfirmations)
{
    Sysroot root(false, true);
    ASSERT_TRUE(root.DbOk()) << root.Error();
    KernelSink sink;
    RingFeeder ring;
    ScopedClient client(CLIENT, 1);
    // The format has to be set before the confirmations arrive, because each record is rendered on
    // arrival.
    client.SetDataFormat(2);
    uint32_t sn = SnOfNextRequest();
    client.Request(0x1003, Query(0x51, {{0x101, 0, 1}, {0x101, 0, 2}}));
    Bytes data1(64, 0x01);
    Bytes data2(128, 0x02);
    LogCapture capture;
    ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, Record(0x101, 0, 1, data1))));
    EXPECT_TRUE(capture.Contains("remainChrFlag: 1", LOG_ERROR));
    ChrReqInfo info;
    ASSERT_TRUE(KivServer::GetInstance().Requests().GetReqInfo(sn, info));
    // The key holds the module from bit 32 up and the alm at the bottom: module 0x101, modem 0 and
    // alm 1 give 0x10100000001. The first text waits in the cached request until the second
    // confirmation comes.
    std::string text1 = Render(0x10100000001ULL, data1);
    EXPECT_EQ(info.jsonText, text1);
    ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, Record(0x101, 0, 2, data2))));
    auto msgs = client.Callback().WithId(0x1005);
    ASSERT_EQ(msgs.size(), 1u);
    std::string merged = text1;
    ZeKivService::KivRequestCache::UpdateJson(merged, Render(0x10100000002ULL, data2));
    EXPECT_EQ(msgs[0].Json(), merged);
    // Searching backwards from position 0 can match at the start only, so this tests for a prefix.
    // The comma in the next check shows that the second text was joined into the same object.
    EXPECT_EQ(merged.rfind("{\"REC\":", 0), 0u) << merged;
    EXPECT_NE(merged.find(",\"RadioStats\":"), std::string::npos) << merged;
    // The 44 bytes are the kit flag (8), the kernel head from its type on (12) and the record head
    // (24); the text takes the place of the raw data.
    EXPECT_EQ(msgs[0].HeadLen(), 44u + merged.size());
}

TEST_F(EngineCnf, DataFiltersFromTheDatabase)
{
    Sysroot root(false, true);
    ASSERT_TRUE(root.DbOk()) << root.Error();
    struct Case {
        uint32_t mask;
        uint16_t almId;
        bool delivered;
        const char *log;
        LogLevel level;
    } cases[] = {
        {2, 1, true, nullptr, LOG_INFO},
        {4, 1, false, "DataFilter mismatch, msgKey: 0x10100000001", LOG_INFO},
        {2, 0x99, false, "GetFilter failed, msgKey: 0x10100000099", LOG_ERROR},
    };
    KernelSink sink;
    RingFeeder ring;
    for (const auto &c : cases) {
        // The mask is given at registration, so each case registers its client anew; the previous
        // one is gone by then, which frees the id. The override must be 0, or the mask under test
        // might not be the one that counts.
        ScopedClient client(CLIENT, c.mask);
        EXPECT_EQ(KivServer::GetInstance().GetDataFilterOverride(), 0u);
        uint32_t sn = SnOfNextRequest();
        client.Request(0x1003, Query(0x61, {{0x101, 0, c.almId}}));
        LogCapture capture;
        ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, Record(0x101, 0, c.almId, Bytes(64, 3)))));
        auto msgs = client.Callback().WithId(0x1005);
        ASSERT_EQ(msgs.size(), c.delivered ? 1u : 0u) << c.mask;
        if (c.delivered) {
            // A record whose filter is not 1 is rendered even in data format 0.
            EXPECT_EQ(msgs[0].Json().rfind("{\"REC\":", 0), 0u);
        } else {
            EXPECT_TRUE(capture.Contains(c.log, c.level)) << capture.Dump();
        }
    }
}

TEST_F(EngineCnf, TimeoutAnswerAndNotification)
{
    ScopedClient first(1, 1);
    ScopedClient second(2, 8);
    ChrReqInfo info;
    info.clientId = 2;
    // The start time is moved back by 5 seconds so that the request is overdue at once and the
    // test need not wait.
    info.reqTime = KivServer::MonotonicSeconds() - 5;
    info.msgType = 21;
    info.kitFlag.data[0] = 0x77;
    KivServer::GetInstance().Requests().PutReqInfo(info, 9);
    KivServer::GetInstance().ExpireRequests();
    auto msgs = second.Callback().WithId(0x1004);
    // A timeout is answered with id 0x1004 and result 2 even for type 21, whose normal reply goes
    // out under another id. It reaches only the client that asked.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].Result(), 2u);
    EXPECT_EQ(msgs[0].KitFlag()[0], 0x77);
    EXPECT_TRUE(first.Callback().Msgs().empty());

    RingFeeder ring;
    // This message belongs to no request and goes to both clients despite their different filters.
    // With no request to take a kit flag from, its 8 bytes are zero, followed by the result 3.
    ASSERT_TRUE(ring.Feed(KernelMsg(3, 0, ReplyPayload(0x101, 0, 1, 3))));
    for (ScopedClient *c : {&first, &second}) {
        auto notes = c->Callback().WithId(0x1016);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(notes[0].ctrl);
        EXPECT_EQ(notes[0].Payload(), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    }
}

TEST_F(EngineCnf, GroupConfigurationAnswered)
{
    Sysroot root(true, false);
    // Loading adds to the tables, so a repeated run loads the configuration once.
    static const bool loaded = KivServer::GetInstance().LoadConfig(root.ConfigPath());
    ASSERT_TRUE(loaded);
    struct Case {
        uint8_t configType;
        uint32_t kernelType;
        std::vector<std::pair<uint32_t, uint16_t>> entries;
    } cases[] = {
        {3, 20, {{0x101, 0x10}, {0x102, 0x21}, {0x101, 0x10}, {0x101, 0x10}}}, // scene 1, then scene 3
        {2, 21, {{0x101, 0x10}, {0x102, 0x21}, {0x102, 0x22}}},
    };
    KernelSink sink;
    RingFeeder ring;
    ScopedClient client(CLIENT, 1);
    for (const auto &c : cases) {
        sink.Clear();
        client.Callback().Clear();
        Bytes payload = KitFlagBytes(0x71);
        payload.push_back(c.configType);
        // Kit flag, type byte and padding make 16 bytes, the shortest payload that passes the
        // length check.
        payload.resize(16, 0);
        uint32_t sn = SnOfNextRequest();
        client.Request(0x1027, payload);
        auto msgs = sink.Msgs();
        ASSERT_EQ(msgs.size(), 1u);
        Bytes expected;
        for (const auto &e : c.entries) {
            PutU32(expected, e.first);
            PutU16(expected, e.second);
            // Both kinds start with 6 bytes of module and alm. Type 3 pads them to 8 bytes and
            // type 2 to 12, so the four entries of the first case take 32 bytes and the three of
            // the second 36.
            expected.resize(expected.size() + (c.configType == 3 ? 2 : 6), 0);
        }
        EXPECT_EQ(msgs[0], KernelMsg(c.kernelType, sn, expected));
        ASSERT_TRUE(ring.Feed(KernelMsg(23, sn, ReplyPayload(0, 0, 0, 6))));
        auto answers = client.Callback().WithId(0x1028);
        ASSERT_EQ(answers.size(), 1u);
        Bytes record = KitFlagBytes(0x71);
        // The answer repeats the configuration type, padded to 4 bytes, before the kernel's result
        // of 6.
        Append(record, {c.configType, 0, 0, 0, 6, 0, 0, 0});
        EXPECT_EQ(answers[0].Payload(), record);
        EXPECT_EQ(KivServer::GetInstance().Requests().GetSceneId(sn), 0);
    }
}
