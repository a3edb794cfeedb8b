// Scene queries from clients and key messages, their confirmations, expiry and the result text.
#include <gtest/gtest.h>

#include "engine_scene_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::ChrCnfDataInfo;
using ZeKivService::ChrInfo;
using ZeKivService::KivServer;

namespace {
// Drives the engine from both ends: clients or key messages open a scene request, the test plays
// the kernel by feeding confirmations, and the results are read from the client callbacks. The
// queries sent to the kernel are collected in m_sink, and LastQuerySn gives the serial number that
// a confirmation must carry to reach its request. Cached indications are added when the request
// completes or expires. Expiry is driven by passing a later time to GroupReqInfoTimeout, so no
// test sleeps. The engine is shared, so loops that reuse it call ResetState first.
constexpr uint32_t CLIENT = 1;       // mask 1
constexpr uint32_t OTHER = 2;        // mask 2
const uint64_t TS = SLICE_BASE + TICKS_PER_SEC; // shows as the base + 1000 ms

// The 20-byte GroupResHeader as a client receives it (JSON length at 16).
Bytes GroupHead(const Bytes &kit, uint16_t sceneId, uint8_t modemId, uint8_t flags, uint16_t msgTotal, uint32_t jsonLen)
{
    // Layout: kit flag in bytes 0 to 7, scene at 8, modem at 10, flags at 11, message total at 12,
    // a constant 1 at 14, JSON length at 16. The tests compare it with bytes 12 to 31 of a pack,
    // behind the 12-byte outer head.
    Bytes b = kit;
    PutU16(b, sceneId);
    b.push_back(modemId);
    b.push_back(flags);
    PutU16(b, msgTotal);
    PutU16(b, 1);
    PutU32(b, jsonLen);
    return b;
}

Bytes GroupQueryCnf(const Bytes &kit, uint16_t sceneId, uint8_t modemId, uint32_t result)
{
    // The 16-byte payload of a 0x1024 answer. The results seen in these tests are 1 for a full
    // cache, 2 for a request that ended with nothing to show and 3 for a scene without messages.
    Bytes b = kit;
    PutU16(b, sceneId);
    b.push_back(modemId);
    b.push_back(0);
    PutU32(b, result);
    return b;
}

Bytes QueryMsg(uint32_t sn, uint32_t moduleId, uint16_t modemId, uint16_t almId)
{
    // Type 1 is the query sent to the kernel; it repeats the request's serial number so that the
    // confirmations can be matched.
    return KernelMsg(1, sn, FlagBytes(moduleId, modemId, almId));
}
} // namespace

class EngineScene : public SceneFixture {};

// Scene 10 on modem 1: two confirmation messages asked of the kernel, then the cached indications.
TEST_F(EngineScene, ClientSceneQueryCompletesWithConfirmationsThenIndications)
{
    ScopedClient client(CLIENT, 1);
    FeedInd({SampleRecord(CALL_DROP, TS, 1, 1)});
    FeedInd({SampleRecord(HANDOVER, TicksAfter(-500), 1, 0)});
    // Forgets whatever feeding the indications sent, so that the comparison below sees the queries
    // of this request alone.
    m_sink->Clear();
    LogCapture capture;
    client.Request(0x1023, ScenePayload(0x30, 10, 1));
    uint32_t sn = LastQuerySn();
    // The order matters: the vectors are compared element by element.
    std::vector<Bytes> expectedQueries = {QueryMsg(sn, 0x103, 1, 0x40), QueryMsg(sn, 0x101, 1, 0x1)};
    EXPECT_EQ(m_sink->Msgs(), expectedQueries);
    EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 1u);
    EXPECT_TRUE(capture.Contains("SendMsgToKernel success, sceneId: 10, groupMsgSn: " + std::to_string(sn) +
                                 ", modemId:1, chrInfo size: 2", LOG_INFO));

    Feed(KernelMsg(4, sn, SampleRecord(REC, TS, 1)));
    // One of two confirmations is in, so nothing may be delivered yet.
    EXPECT_TRUE(client.Callback().WithId(0x1025).empty());
    Feed(KernelMsg(4, sn, SampleRecord(SLOW, TS, 1)));
    auto results = client.Callback().WithId(0x1025);
    ASSERT_EQ(results.size(), 1u);
    // The text follows the order in which the messages were queried, not the order of arrival: REC
    // was fed first but comes second. Indications follow the confirmations.
    std::string json = Merge({Stamped(SLOW.json, m_base + 1000), Stamped(REC.json, m_base + 1000),
                              Stamped(CALL_DROP.json, m_base + 1000), Stamped(HANDOVER.json, m_base - 500)});
    EXPECT_EQ(GroupJson(results[0]), json);
    // Sub-event flag of the call drop in bit 3; 2 confirmation + 2 indication messages.
    Bytes head = GroupHead(KitFlagBytes(0x30), 10, 1, 0x08, 4, static_cast<uint32_t>(json.size()));
    EXPECT_EQ(Bytes(results[0].pack.begin() + 12, results[0].pack.begin() + 32), head);
    EXPECT_EQ(results[0].HeadLen(), 20u);
    // The reported length covers the 20-byte head and the JSON, without the 12-byte outer head.
    EXPECT_EQ(results[0].reportedLen, 20 + json.size());
    EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 0u);
    std::string snText = std::to_string(sn);
    EXPECT_TRUE(capture.Contains("sceneId: 10, groupMsgSn: " + snText + ", isInd: 0, reply/noReply count:2/0"));
    EXPECT_TRUE(capture.Contains("sceneId: 10, groupMsgSn: " + snText + ", isInd: 1, reply/noReply count:2/0"));
    // The request is for modem 1, yet the timeout test on modem 0 logs the same two keys, so these
    // keys do not tell modems apart.
    EXPECT_TRUE(capture.Contains("sceneId:10, groupMsgSn:" + snText + ", isInd:1, reply: 0x10200020021,0x10200020022"));
}

// How the confirmations of scene 10 (0x103/0x40 and 0x101/0x1, no indication cached) end.
TEST_F(EngineScene, ConfirmationSequences)
{
    // The rows feed whole confirmation messages, so two records in one message differ from two
    // messages. In the array row the records keep their order of arrival, the later stamp first.
    // substr(1) drops the opening brace of REC's text so that it joins the object already begun.
    // The short copy still counts as a reply: the result comes without a timeout, only lacking
    // that member.
    struct Case {
        const char *name;
        std::vector<Bytes> cnfs;   // one confirmation message each
        std::string json;          // text of the 0x1025; "" when no result yet
        const char *log;
    } cases[] = {
        {"one_record_each", {SampleRecord(SLOW, TS), SampleRecord(REC, TS)},
         Merge({Stamped(SLOW.json, m_base + 1000), Stamped(REC.json, m_base + 1000)}),
         "reply/noReply count:2/0"},
        {"repeated_record_is_an_array", {Concat({SampleRecord(SLOW, TS), SampleRecord(SLOW, TicksAfter(500))}),
                                         SampleRecord(REC, TS)},
         R"({"SlowCounters":[{"timestamp_":)" + std::to_string(m_base + 1000) + R"(,"counters":[1,2,3,4]},)" +
             R"({"timestamp_":)" + std::to_string(m_base + 500) + R"(,"counters":[1,2,3,4]}],)" +
             Stamped(REC.json, m_base + 1000).substr(1),
         "reply/noReply count:2/0"},
        {"foreign_record_is_ignored", {Concat({SampleRecord(LINK_FAIL, TS), SampleRecord(SLOW, TS)})}, "",
         "invalid msg, sceneId: 10, groupMsgSn: "},
        // 12 of the 16 data bytes: too few for the structure, so the renderer refuses the copy.
        {"short_copy_is_left_out", {SampleRecord(SLOW, TS, 0, 0, 12), SampleRecord(REC, TS)},
         Stamped(REC.json, m_base + 1000), "GetJsonText failed, sceneId: 10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The foreign-record row leaves its request unfinished; without the reset it would still
        // be cached in the next row.
        Engine().ResetState();
        ScopedClient client(CLIENT, 1);
        LogCapture capture;
        client.Request(0x1023, ScenePayload(0x31, 10, 0));
        uint32_t sn = LastQuerySn();
        for (const Bytes &cnf : c.cnfs) {
            Feed(KernelMsg(4, sn, cnf));
        }
        auto results = client.Callback().WithId(0x1025);
        if (c.json.empty()) {
            // No result is expected in this row, so the log is the only evidence; the checks below
            // need a delivered 0x1025.
            EXPECT_TRUE(capture.Contains(c.log)) << capture.Dump();
            continue;
        }
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(GroupJson(results[0]), c.json);
        EXPECT_TRUE(capture.Contains(c.log));
    }
}

TEST_F(EngineScene, UnconfiguredSceneIsAnsweredAtOnce)
{
    ScopedClient client(CLIENT, 1);
    LogCapture capture;
    client.Request(0x1023, ScenePayload(0x40, 99, 2));
    auto answers = client.Callback().WithId(0x1024);
    ASSERT_EQ(answers.size(), 1u);
    // The answer repeats the caller's kit flag, scene and modem, which lets the client match it to
    // its request.
    EXPECT_EQ(answers[0].Payload(), GroupQueryCnf(KitFlagBytes(0x40), 99, 2, 3));
    EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 0u);
    // The refusal comes before anything is cached or asked of the kernel.
    EXPECT_TRUE(m_sink->Msgs().empty());
    EXPECT_TRUE(capture.Contains("there is no cnf and ind msgs, sceneId: 99, modemId: 2, clientId:1", LOG_ERROR));
}

// Scene 13 lists one confirmation message twice: one entry, two kernel queries.
TEST_F(EngineScene, DuplicateConfirmationMessage)
{
    std::unordered_map<uint64_t, ChrCnfDataInfo> cnfDatas;
    LogCapture capture;
    KivServer::FillCnfInfos(13, 0, 77, {{0x103, 0, 0x40}, {0x103, 0, 0x40}, {0x101, 0, 0x1}}, cnfDatas);
    // Three configured messages give two map entries because the repeated one has the same key,
    // 0x10300000040: module 0x103 in the upper 32 bits, message 0x40 in the lowest.
    EXPECT_EQ(cnfDatas.size(), 2u);
    EXPECT_EQ(capture.Count("duplicative cnf config, sceneId: 13, groupMsgSn: 77, modemId: 0, cnfKey: 0x10300000040",
                            LOG_WARN), 1u);
    ScopedClient client(CLIENT, 1);
    client.Request(0x1023, ScenePayload(0x41, 13, 0));
    uint32_t sn = LastQuerySn();
    EXPECT_EQ(m_sink->Msgs(), (std::vector<Bytes> {QueryMsg(sn, 0x103, 0, 0x40), QueryMsg(sn, 0x103, 0, 0x40)}));
    // A single confirmation completes the request although two identical queries went out, since
    // both share one entry.
    Feed(KernelMsg(4, sn, SampleRecord(SLOW, TS)));
    ASSERT_EQ(client.Callback().WithId(0x1025).size(), 1u);
    auto head = client.Callback().WithId(0x1025)[0].Payload();
    EXPECT_EQ(GetU16(head, 12), 2u); // msgTotal counts both entries
}

// Scene 16 lists one indication message twice: the result holds it once.
TEST_F(EngineScene, IndicationListedTwiceIsOneMember)
{
    ScopedClient client(CLIENT, 1);
    // Cached before the request on the same modem, because the indication is taken from the cache
    // and not asked of the kernel.
    FeedInd({SampleRecord(HANDOVER, TS, 0, 0)});
    client.Request(0x1023, ScenePayload(0x42, 16, 0));
    Feed(KernelMsg(4, LastQuerySn(), SampleRecord(SLOW, TS)));
    auto results = client.Callback().WithId(0x1025);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(GroupJson(results[0]), Merge({Stamped(SLOW.json, m_base + 1000), Stamped(HANDOVER.json, m_base + 1000)}));
    // One confirmation plus the indication listed twice makes 3, though the JSON has only two
    // members.
    EXPECT_EQ(GetU16(results[0].Payload(), 12), 3u);
}

// A key message whose scene holds nothing else is answered at once and not forwarded.
TEST_F(EngineScene, TriggerOnlySceneIsBroadcastAtOnce)
{
    ScopedClient client(CLIENT, 1);
    ScopedClient other(OTHER, 2);
    // Filter 1 matches the mask of the first client and not mask 2 of the other one.
    Engine().SetDataFilter(1);
    FeedInd({SampleRecord(TRIGGER, TS, 2)});
    // 0x1006 would be the plain indication; the scene result replaces it.
    EXPECT_TRUE(client.Callback().WithId(0x1006).empty());
    std::string json = Stamped(TRIGGER.json, m_base + 1000);
    for (ScopedClient *c : {&client}) {
        auto results = c->Callback().WithId(0x1026);
        ASSERT_EQ(results.size(), 1u);
        // The result arrives through the data callback, not the control callback.
        EXPECT_FALSE(results[0].ctrl);
        EXPECT_EQ(GroupJson(results[0]), json);
        // No client asked for this scene, so the kit flag is eight zero bytes. Scene 11 and modem
        // 2 come from the key message, and the total is 2 although the JSON holds one member.
        EXPECT_EQ(Bytes(results[0].pack.begin() + 12, results[0].pack.begin() + 32),
                  GroupHead(Bytes(8, 0), 11, 2, 5, 2, static_cast<uint32_t>(json.size())));
    }
    EXPECT_TRUE(other.Callback().WithId(0x1026).empty()); // data filter 1 under the override
    EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 0u);
    EXPECT_TRUE(m_sink->Msgs().empty());
}

// A key message with confirmations to ask: completed by them, broadcast with data filter 1.
TEST_F(EngineScene, TriggerQueryCompletedByConfirmationsIsBroadcast)
{
    ScopedClient client(CLIENT, 1);
    ScopedClient other(OTHER, 2);
    // The engine's own filter is 0 here, yet the result below reaches mask 1 and not mask 2.
    Engine().SetDataFilter(0);
    FeedInd({SampleRecord(LINK_FAIL, TS, 1)});
    // The key message is held back while its confirmation is outstanding: neither an indication
    // nor a result goes out.
    EXPECT_TRUE(client.Callback().Msgs().empty());
    uint32_t sn = LastQuerySn();
    EXPECT_EQ(m_sink->Msgs(), (std::vector<Bytes> {QueryMsg(sn, 0x103, 1, 0x40)}));
    Feed(KernelMsg(4, sn, SampleRecord(SLOW, TS, 1)));
    auto results = client.Callback().WithId(0x1026);
    ASSERT_EQ(results.size(), 1u);
    // The confirmation comes first in the text, although the key message that opened the scene
    // arrived before it.
    std::string json = Merge({Stamped(SLOW.json, m_base + 1000), Stamped(LINK_FAIL.json, m_base + 1000)});
    EXPECT_EQ(GroupJson(results[0]), json);
    EXPECT_EQ(Bytes(results[0].pack.begin() + 12, results[0].pack.begin() + 32),
              GroupHead(Bytes(8, 0), 12, 1, 2, 3, static_cast<uint32_t>(json.size())));
    EXPECT_TRUE(other.Callback().WithId(0x1026).empty());
}

// A failed kernel query leaves the scene to the timeout, which assembles what arrived.
TEST_F(EngineScene, FailedQueryLeavesTheSceneToTheTimeout)
{
    ScopedClient client(CLIENT, 1);
    LogCapture capture;
    // Taken before the request, so the request can only be as old as this or younger. The limits
    // of 4 and 6 seconds below leave room for the clock ticking over in between.
    int64_t start = KivServer::MonotonicSeconds();
    client.Request(0x1023, ScenePayload(0x32, 10, 0));
    uint32_t sn = LastQuerySn();
    // Type 25 with result 1 reports that the query for 0x103/0x40 failed. The entry stays open, so
    // REC's confirmation alone cannot complete the scene.
    Feed(KernelMsg(25, sn, ReplyPayload(0x103, 0, 0x40, 1)));
    Feed(KernelMsg(24, sn, ReplyPayload(0x101, 0, 0x1, 0)));
    Feed(KernelMsg(4, sn, SampleRecord(REC, TS)));
    EXPECT_TRUE(capture.Contains("reply failed[0x1], msgType: 0x19, groupMsgSn: " + std::to_string(sn) +
                                 ", msgKey: 0x10300000040, sceneId: 10", LOG_ERROR));
    EXPECT_TRUE(client.Callback().Msgs().empty());
    // Four seconds on, the request must still be waiting; at six it has expired.
    Engine().GroupReqInfoTimeout(start + 4);
    EXPECT_TRUE(client.Callback().Msgs().empty());
    Engine().GroupReqInfoTimeout(start + 6);
    auto results = client.Callback().WithId(0x1025);
    ASSERT_EQ(results.size(), 1u);
    // Expiry delivers an ordinary 0x1025 with what arrived; the missing message is simply absent
    // from the text.
    EXPECT_EQ(GroupJson(results[0]), Stamped(REC.json, m_base + 1000));
    EXPECT_TRUE(capture.Contains("isInd:0, noReply: 0x10300000040", LOG_INFO));
    // No indication was cached, so both configured ones are listed as not replied.
    EXPECT_TRUE(capture.Contains("isInd:1, noReply: 0x10200020021,0x10200020022", LOG_INFO));
    EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 0u);
}

// What expiry sends for each kind of group request that got nothing.
TEST_F(EngineScene, ExpiryOfRequestsThatGotNothing)
{
    // The kinds differ in how they end: the first and last get no confirmation and expire, while
    // the middle one gets a record that cannot be rendered. The priority configuration names no
    // scene, so its answer carries 0xFFFF and modem 0.
    struct Case {
        const char *name;
        uint16_t msgId;
        Bytes payload;
        uint16_t sceneId;
        uint8_t modemId;
    } cases[] = {
        {"scene_query", 0x1023, ScenePayload(0x33, 10, 2), 10, 2},
        {"scene_query_render_fails", 0x1023, ScenePayload(0x34, 14, 0), 14, 0},
        {"priority_configuration", 0x1027, [] { Bytes b = KitFlagBytes(0x35); b.push_back(2); b.resize(16, 0);
                                                  return b; }(), 0xFFFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine().ResetState();
        ScopedClient client(CLIENT, 1);
        int64_t start = KivServer::MonotonicSeconds();
        client.Request(c.msgId, c.payload);
        // Asking for a number uses one up, so the request holds sn - 1.
        uint32_t sn = Engine().GenMsgSn(); // the request's serial number is the one before
        if (std::string(c.name) == "scene_query_render_fails") {
            // The four data bytes complete the request but yield no text, so it ends with result 2
            // before any timeout.
            Feed(KernelMsg(4, sn - 1, Record(0x105, 0, 0x1, Bytes(4, 1))));
        }
        // The unrenderable case is already gone here, which shows that its answer does not come
        // from the expiry below.
        ASSERT_EQ(Engine().Requests().GetGroupReqInfoCount(), c.name == std::string("scene_query_render_fails") ? 0u : 1u);
        Engine().GroupReqInfoTimeout(start + 6);
        auto answers = client.Callback().WithId(0x1024);
        ASSERT_EQ(answers.size(), 1u);
        // The first payload byte is the value KitFlagBytes was built from, so the expected kit
        // flag can be rebuilt from it.
        EXPECT_EQ(answers[0].Payload(), GroupQueryCnf(KitFlagBytes(c.payload[0]), c.sceneId, c.modemId, 2));
        EXPECT_TRUE(client.Callback().WithId(0x1025).empty());
    }
}

TEST_F(EngineScene, FullGroupCacheRefusesAtOnce)
{
    ScopedClient client(CLIENT, 1);
    // Identical requests are not merged: each takes its own entry, and 100 of them fill the cache.
    for (int i = 0; i < 100; ++i) {
        client.Request(0x1023, ScenePayload(0x36, 15, 0));
    }
    ASSERT_EQ(Engine().Requests().GetGroupReqInfoCount(), 100u);
    EXPECT_TRUE(client.Callback().Msgs().empty());
    LogCapture capture;
    client.Request(0x1023, ScenePayload(0x37, 15, 1));
    auto answers = client.Callback().WithId(0x1024);
    ASSERT_EQ(answers.size(), 1u);
    // Kit flag 0x37 and modem 1 show that the answer is for the refused request and not for one of
    // the hundred waiting.
    EXPECT_EQ(answers[0].Payload(), GroupQueryCnf(KitFlagBytes(0x37), 15, 1, 1));
    EXPECT_TRUE(capture.Contains("group req ignored", LOG_WARN));
    // A key message whose scene finds no room is forwarded as an indication.
    FeedInd({SampleRecord(TRIGGER, TS)});
    EXPECT_TRUE(capture.Contains("TriggerQuery failed, sceneId: 11, modemId: 0", LOG_WARN));
    // The data still reaches the client as a 0x1006, so a full cache costs the scene result but
    // not the key message.
    EXPECT_EQ(client.Callback().WithId(0x1006).size(), 1u);
    EXPECT_TRUE(client.Callback().WithId(0x1026).empty());
}

TEST_F(EngineScene, TimeStamps)
{
    // 32764 ticks make one second, so 16382 ticks before the base give -500 ms. The stamp goes in
    // as the first member of the inner object, with a comma only if other members follow. Text
    // whose value is not an object stays as it is.
    struct Case {
        const char *name;
        std::string text;
        uint64_t timeStamp;
        std::string out; // %T: the stamp expected
        int64_t offsetMs;
    } cases[] = {
        {"one_second_later", R"({"M":{"a":1}})", SLICE_BASE + 32764, R"({"M":{"timestamp_":%T,"a":1}})", 1000},
        {"half_a_second_earlier", R"({"M":{"a":1}})", SLICE_BASE - 16382, R"({"M":{"timestamp_":%T,"a":1}})", -500},
        {"empty_value_object", R"({"M":{}})", SLICE_BASE, R"({"M":{"timestamp_":%T}})", 0},
        {"no_colon", R"({})", SLICE_BASE, R"({})", 0},
        {"number_value_left_whole", R"({"M":7})", SLICE_BASE, R"({"M":7})", 0},
        {"string_value_left_whole", R"({"M":"x"})", SLICE_BASE, R"({"M":"x"})", 0},
        {"array_value_left_whole", R"({"M":[{"a":1}]})", SLICE_BASE, R"({"M":[{"a":1}]})", 0},
        {"empty_text", "", SLICE_BASE, "", 0},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        // Read anew for each row, because the expected stamp is the engine's current base plus the
        // offset.
        uint64_t base = Engine().GetSystemTime();
        Engine().AddTimeStampForJson(text, c.timeStamp);
        std::string out = c.out;
        size_t at = out.find("%T");
        if (at != std::string::npos) {
            out.replace(at, 2, std::to_string(static_cast<int64_t>(base) + c.offsetMs));
        }
        EXPECT_EQ(text, out) << c.name;
    }
}

// A zero time stamp refreshes the time base first and is stamped from the fresh base.
TEST_F(EngineScene, ZeroTimeStampRefreshesTheBase)
{
    {
        // The inner block closes the stream, so the 0 is on disk before the engine reads the file.
        std::ofstream slice(m_root->Dir() + "/proc/getslice");
        slice << "0";
    }
    LogCapture capture;
    std::string text = R"({"M":{"a":1}})";
    Engine().AddTimeStampForJson(text, 0);
    EXPECT_EQ(Engine().GetSliceTime(), 0u);
    // Stamp and slice are both 0, so the offset is nothing and the text shows the system time
    // itself.
    EXPECT_EQ(text, R"({"M":{"timestamp_":)" + std::to_string(Engine().GetSystemTime()) + R"(,"a":1}})");
    EXPECT_TRUE(capture.Contains("timeStamp: 0", LOG_INFO));
}

TEST_F(EngineScene, KeySummariesSixToALine)
{
    // Keys are printed in hexadecimal, so 10 appears as 0xa. Thirteen keys need 6 + 6 + 1, three
    // lines; no keys means no line at all.
    struct Case {
        size_t keys;
        std::vector<std::string> lines;
    } cases[] = {
        {0, {}},
        {1, {"noReply: 0x1"}},
        {6, {"noReply: 0x1,0x2,0x3,0x4,0x5,0x6"}},
        {7, {"noReply: 0x1,0x2,0x3,0x4,0x5,0x6", "noReply: 0x7"}},
        {13, {"noReply: 0x1,0x2,0x3,0x4,0x5,0x6", "noReply: 0x7,0x8,0x9,0xa,0xb,0xc", "noReply: 0xd"}},
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> keys;
        for (uint64_t k = 1; k <= c.keys; ++k) {
            keys.push_back(k);
        }
        LogCapture capture;
        KivServer::PrintGroupReply(3, 9, false, false, keys);
        auto entries = capture.Entries();
        ASSERT_EQ(entries.size(), c.lines.size()) << c.keys;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            std::string line = "sceneId:3, groupMsgSn:9, isInd:0, " + c.lines[i];
            const std::string &text = entries[i].text;
            // Compares only the end of the entry, so whatever the logger puts in front does not
            // matter.
            EXPECT_TRUE(text.size() >= line.size() && text.compare(text.size() - line.size(), line.size(), line) == 0)
                << c.keys << ": " << text;
        }
    }
}

TEST_F(EngineScene, ArraysOfRepeatedTexts)
{
    // An empty list leaves the output untouched, a single text is copied without an array, and two
    // texts are gathered in an array under their shared name.
    struct Case {
        std::vector<std::string> texts;
        std::string out;
    } cases[] = {
        {{}, "untouched"},
        {{R"({"A":{"x":1}})"}, R"({"A":{"x":1}})"},
        {{R"({"A":{"x":1}})", R"({"A":{"x":2}})"}, R"({"A":[{"x":1},{"x":2}]})"},
    };
    for (const Case &c : cases) {
        std::string out = "untouched";
        KivServer::AddArrayForJson(c.texts, out);
        EXPECT_EQ(out, c.out);
    }
}

namespace {
// A client that, on its first scene result, asks for scene 10 from inside the callback: the query
// is cached only if no engine lock is held while the result is delivered (else it waits for ever).
class ReentrantCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    explicit ReentrantCallback(uint32_t clientId) : m_clientId(clientId) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override { return Seen(msg); }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override { return Seen(msg); }
    std::vector<uint16_t> Ids()
    {
        // Returns a copy made under the lock, so the caller never reads the list while Seen is
        // adding to it.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }

private:
    int32_t Seen(const std::vector<uint8_t> &msg)
    {
        // The message id is little-endian in bytes 4 and 5; a shorter message is recorded as 0 and
        // not read past its end.
        uint16_t id = msg.size() >= 6 ? static_cast<uint16_t>(msg[4] | (msg[5] << 8)) : 0;
        bool first = false;
        {
            // The lock ends with this block. The nested request below may call back on the same
            // thread, and taking a std::mutex twice there would hang or worse.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ids.push_back(id);
            first = m_ids.size() == 1;
        }
        // Only the first message triggers a request; otherwise every answer would start another
        // query.
        if (first) {
            Bytes req = ClientMsg(0x1023, ScenePayload(0x50, 10, 1));
            ZeKivService::KivServiceManager::GetInstance().PreProcReqMsg(m_clientId, req.data(),
                                                                         static_cast<uint32_t>(req.size()));
        }
        return 0;
    }
    uint32_t m_clientId;
    std::mutex m_mutex;
    std::vector<uint16_t> m_ids;
};
} // namespace

// Completion, trigger-only answer and expiry deliver with no engine lock held: a scene query made
// from inside the callback is taken at once.
TEST_F(EngineScene, ResultCallbackMayCallTheServiceAgain)
{
    struct Case {
        const char *name;
        uint16_t resultId;
    } cases[] = {{"completion", 0x1025}, {"trigger_only", 0x1026}, {"expiry", 0x1025}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round leaves its nested query unanswered, so it has to be cleared before the count
        // is checked again.
        Engine().ResetState();
        OHOS::sptr<ReentrantCallback> cb(new ReentrantCallback(CLIENT));
        ASSERT_TRUE(ZeKivService::KivServiceManager::GetInstance().AddClient(CLIENT, 1, cb, nullptr));
        std::string name = c.name;
        int64_t start = KivServer::MonotonicSeconds();
        if (name == "trigger_only") {
            FeedInd({SampleRecord(TRIGGER, TS)});
        } else {
            Bytes req = ClientMsg(0x1023, ScenePayload(0x51, 10, 0));
            ZeKivService::KivServiceManager::GetInstance().PreProcReqMsg(CLIENT, req.data(),
                                                                         static_cast<uint32_t>(req.size()));
            uint32_t sn = LastQuerySn();
            // One of the two confirmations. The completion case then feeds the other; the expiry
            // case lets the request run out, which still gives a 0x1025 because REC arrived.
            Feed(KernelMsg(4, sn, SampleRecord(REC, TS)));
            if (name == "completion") {
                Feed(KernelMsg(4, sn, SampleRecord(SLOW, TS)));
            } else {
                Engine().GroupReqInfoTimeout(start + 6);
            }
        }
        // Exactly one message: the nested query was not refused, as that would have added a
        // 0x1024.
        EXPECT_EQ(cb->Ids(), (std::vector<uint16_t> {c.resultId}));
        // The one entry left is the nested query; the outer request is gone, and in the expiry
        // case the same pass must not sweep the new entry away.
        EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 1u);
        EXPECT_EQ(LastQuerySn(), Engine().GenMsgSn() - 1); // the nested query went to the kernel
        // This client was added by hand and not through ScopedClient, so it must be removed before
        // the next round registers the same id.
        ZeKivService::KivServiceManager::GetInstance().DeleteClient(CLIENT, false);
    }
}
