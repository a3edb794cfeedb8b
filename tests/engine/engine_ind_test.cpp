// Indications and notifications: scene processing first, then raw or JSON delivery by filter.
#include <gtest/gtest.h>

#include "engine_scene_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;

namespace {
constexpr uint32_t RAW_CLIENT = 1;  // mask 1
constexpr uint32_t JSON_CLIENT = 2; // mask 2
const uint64_t TS = SLICE_BASE + TICKS_PER_SEC;

// What a forwarded indication carries: zero kit flag slot, type, serial, length, records.
Bytes IndPayload(const Bytes &records, uint32_t type = 9)
{
    Bytes b(8, 0);
    PutU32(b, type);
    PutU32(b, 0);
    PutU32(b, static_cast<uint32_t>(records.size()));
    Append(b, records);
    return b;
}
} // namespace

class EngineInd : public SceneFixture {};

TEST_F(EngineInd, ForwardingByScenesAndFilters)
{
    struct Case {
        const char *name;
        uint32_t override;            // the engine's data filter override
        std::vector<Bytes> records;
        bool rawToMask1;              // one raw 0x1006 of the whole message to the mask-1 client
        std::string jsonToMask2;      // the JSON text of one 0x1006 to the mask-2 client; "" for none
        size_t cached;                // indication cache entries afterwards
    } cases[] = {
        {"raw_two_plain_records", 1, {SampleRecord(HEARTBEAT, TS), SampleRecord(THROUGHPUT, TS)}, true, "", 0},
        {"scene_record_only_is_cached", 1, {SampleRecord(CALL_DROP, TS)}, false, "", 1},
        {"first_taken_second_not_goes_whole", 1, {SampleRecord(CALL_DROP, TS), SampleRecord(HEARTBEAT, TS)}, true, "",
         1},
        {"json_sub_event_carries_its_id", 0, {SampleRecord(BEARER, TS)}, false,
         R"({"BearerEvent":{"seq":3,"cause":36},"subEventId":65})", 0},
        {"json_two_records_merged", 0, {SampleRecord(THROUGHPUT, TS), SampleRecord(BEARER, TS)}, false,
         R"({"Throughput":{"seq":2,"dlKbps":52000,"ulKbps":8000},"BearerEvent":{"seq":3,"cause":36},"subEventId":65})",
         0},
        {"filter_1_goes_raw_to_mask_1_only", 0, {SampleRecord(HEARTBEAT, TS)}, true, "", 0},
        {"json_after_a_scene_record", 0, {SampleRecord(HANDOVER, TS), SampleRecord(THROUGHPUT, TS)}, false,
         THROUGHPUT.json, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine().ResetState();
        ScopedClient raw(RAW_CLIENT, 1);
        ScopedClient json(JSON_CLIENT, 2);
        Engine().SetDataFilter(c.override);
        FeedInd(c.records);
        Bytes records = Concat(c.records);
        auto rawMsgs = raw.Callback().WithId(0x1006);
        ASSERT_EQ(rawMsgs.size(), c.rawToMask1 ? 1u : 0u);
        if (c.rawToMask1) {
            EXPECT_EQ(rawMsgs[0].Payload(), IndPayload(records));
            EXPECT_EQ(rawMsgs[0].HeadLen(), records.size() + 20);
        }
        auto jsonMsgs = json.Callback().WithId(0x1006);
        ASSERT_EQ(jsonMsgs.size(), c.jsonToMask2.empty() ? 0u : 1u);
        if (!c.jsonToMask2.empty()) {
            EXPECT_EQ(jsonMsgs[0].Json(), c.jsonToMask2);
            // Kit flag slot, head and first record head; the JSON length where the record's data began.
            Bytes head = IndPayload(records);
            head.resize(44);
            PutU32(head, static_cast<uint32_t>(c.jsonToMask2.size()));
            head.erase(head.begin() + 40, head.begin() + 44);
            EXPECT_EQ(Bytes(jsonMsgs[0].pack.begin() + 12, jsonMsgs[0].pack.begin() + 56), head);
        }
        EXPECT_EQ(Engine().GetIndDataCount(), c.cached);
    }
}

// The receive buffer's kit flag slot held the last confirmation's tag; an indication never shows it.
TEST_F(EngineInd, ForwardedIndicationCarriesNoClientTag)
{
    ScopedClient raw(RAW_CLIENT, 1);
    Bytes query = ReqPayload(0x55, FlagBytes(0x101, 0, 1));
    uint32_t sn = Engine().GenMsgSn() + 1;
    raw.Request(0x1003, query);
    Feed(KernelMsg(4, sn, SampleRecord(REC, TS)));
    ASSERT_EQ(raw.Callback().WithId(0x1005).size(), 1u);
    EXPECT_EQ(raw.Callback().WithId(0x1005)[0].KitFlag(), KitFlagBytes(0x55));
    FeedInd({SampleRecord(HEARTBEAT, TS)});
    auto inds = raw.Callback().WithId(0x1006);
    ASSERT_EQ(inds.size(), 1u);
    EXPECT_EQ(inds[0].KitFlag(), Bytes(8, 0));
}

// A raw-forwarded record does not hide a key message later in the same indication.
TEST_F(EngineInd, KeyMessageAfterARawRecordStillTriggersItsScene)
{
    ScopedClient raw(RAW_CLIENT, 1);
    FeedInd({SampleRecord(HEARTBEAT, TS), SampleRecord(TRIGGER, TS)});
    auto inds = raw.Callback().WithId(0x1006);
    ASSERT_EQ(inds.size(), 1u);
    EXPECT_EQ(inds[0].Payload(), IndPayload(Concat({SampleRecord(HEARTBEAT, TS), SampleRecord(TRIGGER, TS)})));
    auto scenes = raw.Callback().WithId(0x1026);
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(GroupJson(scenes[0]), Stamped(TRIGGER.json, m_base + 1000));
    EXPECT_EQ(Engine().GetIndDataCount(), 1u);
    EXPECT_EQ(Engine().Requests().GetGroupReqInfoCount(), 0u);
}

TEST_F(EngineInd, MalformedIndicationsAreDroppedWithTheirLogs)
{
    Bytes subEvent = SampleRecord(BEARER, TS);
    Bytes cut40(subEvent.begin(), subEvent.begin() + 40); // needs 52 bytes, has 40
    struct Case {
        const char *name;
        Bytes msg;
        const char *log;
    } cases[] = {
        {"sub_event_past_the_payload", KernelMsg(9, 0, cut40), "Invalid msg size: 40"},
        {"sub_event_after_a_good_record", KernelMsg(10, 0, Concat({SampleRecord(HEARTBEAT, TS), cut40})),
         "Invalid msg size: 72"},
        {"payload_under_24", KernelMsg(9, 0, Bytes(23, 0)), "invalid msgLen: 23"},
    };
    ScopedClient raw(RAW_CLIENT, 1);
    for (const Case &c : cases) {
        LogCapture capture;
        Feed(c.msg);
        EXPECT_TRUE(capture.Contains(c.log, LOG_ERROR)) << c.name << "\n" << capture.Dump();
        EXPECT_TRUE(raw.Callback().Msgs().empty()) << c.name;
    }
    // A zero-length record and one whose kind is unknown are ordinary records.
    FeedInd({Record(0x104, 0, 0x1, Bytes()), SampleRecord(HEARTBEAT, TS)});
    Bytes oddKind = SampleRecord(HEARTBEAT, TS);
    oddKind[10] = 9;
    FeedInd({oddKind});
    EXPECT_EQ(raw.Callback().WithId(0x1006).size(), 2u);
}

TEST_F(EngineInd, NotificationReachesEveryClient)
{
    ScopedClient raw(RAW_CLIENT, 1);
    ScopedClient json(JSON_CLIENT, 2);
    Feed(KernelMsg(3, 0, ReplyPayload(0x101, 0, 1, 3)));
    Bytes expected(8, 0);
    PutU32(expected, 3);
    for (ScopedClient *client : {&raw, &json}) {
        auto msgs = client->Callback().WithId(0x1016);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].Payload(), expected);
        EXPECT_TRUE(msgs[0].ctrl);
    }
}
