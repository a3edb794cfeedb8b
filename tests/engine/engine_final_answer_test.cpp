// Every request that passed its checks ends with exactly one final answer.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "engine/kiv_server.h"
#include "engine_client_util.h"
#include "engine_sysroot_util.h"
#include "engine_test_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::ChrFlag;
using ZeKivService::ChrReqInfo;
using ZeKivService::KivRequestCache;
using ZeKivService::KivServer;

// Drives the engine with one client and checks what it is told when a confirmation cannot be
// delivered, when the request caches are full, and when a long query takes 15 fake seconds to
// send. Requests go in through ScopedClient and confirmations through RingFeeder; FinalsOf then
// picks the answers out of the client's callback by kit flag seed, so each request counted needs a
// seed of its own. The request cache's clock is static and outlives a test, so TearDown puts it
// back before the base class cleans up, even when an ASSERT has ended the test early.
class EngineFinalAnswer : public KivEngineTest::EngineTest {
protected:
    void TearDown() override
    {
        KivRequestCache::SetClock(nullptr);
        EngineTest::TearDown();
    }
};

namespace {
constexpr uint32_t CLIENT = 3;

// Records 0x101/1 with filter 1 (delivered raw in data format 0), 0x101/2 with 2, 0x101/3 with 4.
constexpr const char *FILTER_DB_JSON = R"({"structs": [], "records": [
  {"key": "0x0000010100000001", "name": "RawRec", "filter": 1, "fields": [{"name": "a", "type": "UINT32"}]},
  {"key": "0x0000010100000002", "name": "TwoRec", "filter": 2, "fields": [{"name": "b", "type": "UINT32"}]},
  {"key": "0x0000010100000003", "name": "FourRec", "filter": 4, "fields": [{"name": "c", "type": "UINT32"}]}]})";

uint32_t SnOfNextRequest()
{
    // GenMsgSn uses up a serial itself and the next request takes the one after it. Nothing may
    // draw a serial between this call and that request, or the confirmation built with the result
    // matches no cached request.
    return KivServer::GetInstance().GenMsgSn() + 1;
}

Bytes Query(uint8_t kitSeed, const std::vector<uint16_t> &almIds)
{
    Bytes tail;
    for (uint16_t alm : almIds) {
        Append(tail, FlagBytes(0x101, 0, alm));
    }
    return ReqPayload(kitSeed, tail);
}

// Four data bytes fit the single UINT32 field of the test database's records. They hold the low
// byte of the id, so id 300 is filled with 44.
Bytes Records(const std::vector<uint16_t> &almIds)
{
    Bytes b;
    for (uint16_t alm : almIds) {
        Append(b, Record(0x101, 0, alm, Bytes(4, static_cast<uint8_t>(alm))));
    }
    return b;
}

// Counts the final answers one client got for kit flag seed: data messages and results.
struct Finals {
    size_t data = 0;
    size_t results = 0;
    // No expected result has this value, so a client that got no result cannot pass a check by
    // accident.
    uint32_t lastResult = 0xFFFFFFFF;
    Bytes dataPayload;
};

// Every 0x1004 counts, whatever its result, so an acknowledgement with result 0 would be counted
// as a final answer too.
Finals FinalsOf(LocalCallback &cb, uint8_t kitSeed)
{
    Finals f;
    for (const auto &m : cb.Msgs()) {
        if (m.KitFlag() != KitFlagBytes(kitSeed)) {
            continue;
        }
        if (m.MsgId() == 0x1005) {
            ++f.data;
            f.dataPayload = m.Payload();
        } else if (m.MsgId() == 0x1004 || m.MsgId() == 0x1024) {
            ++f.results;
            f.lastResult = m.Result();
        }
    }
    return f;
}

std::atomic<int64_t> g_fakeNow {1000};
int64_t FakeClock()
{
    return g_fakeNow.load();
}
} // namespace

// Each row sends one query and feeds one confirmation for it. A single bad record spoils the whole
// answer: with mask 2, JSON and ids 2 and 9, record 2 matches but 9 is not in the database, so the
// client gets one 0x1004 with result 1 and no partial data.
TEST_F(EngineFinalAnswer, ConfirmationThatCannotBeDelivered)
{
    enum Db { NO_DB, FILTER_DB };
    struct Case {
        const char *name;
        Db db;
        // Tested bit by bit against a record's filter: mask 3 takes records 1 and 2 (filters 1 and
        // 2), mask 2 misses record 3 (filter 4).
        uint32_t mask;
        uint32_t format;
        std::vector<uint16_t> asked;
        std::vector<uint16_t> records; // one confirmation holding these
        bool delivered;                // 0x1005, else 0x1004 with result 1
        const char *log;
        LogLevel level;
    } cases[] = {
        {"filter lookup fails, raw", FILTER_DB, 1, 0, {9}, {9}, false, "GetFilter failed, msgKey: 0x10100000009",
         LOG_ERROR},
        {"filter lookup fails, json", FILTER_DB, 2, 2, {9}, {9}, false, "GetDataFilter failed, msgKey: 0x10100000009",
         LOG_ERROR},
        {"filter lookup fails at second record", FILTER_DB, 2, 2, {2, 9}, {2, 9}, false,
         "GetDataFilter failed, msgKey: 0x10100000009", LOG_ERROR},
        {"not subscribed, raw", FILTER_DB, 1, 0, {2}, {2}, false, "DataFilter mismatch, msgKey: 0x10100000002",
         LOG_INFO},
        {"not subscribed, json", FILTER_DB, 1, 2, {1, 2}, {1, 2}, false, "DataFilter mismatch, msgKey: 0x10100000002",
         LOG_INFO},
        {"not subscribed at second record, json", FILTER_DB, 2, 2, {2, 3}, {2, 3}, false,
         "DataFilter mismatch, msgKey: 0x10100000003", LOG_INFO},
        {"rendering fails", NO_DB, 1, 2, {1}, {1}, false, "init msg parser failed", LOG_ERROR},
        {"rendering fails, several records", NO_DB, 1, 2, {1, 2, 3}, {1, 2, 3}, false, "init msg parser failed",
         LOG_ERROR},
        // After the first raw record the rest only answer their flags, whatever their filters.
        {"raw, later records not looked up", FILTER_DB, 1, 0, {1, 2, 3, 9}, {1, 2, 3, 9}, true, nullptr, LOG_INFO},
        {"json, several records", FILTER_DB, 3, 2, {1, 2}, {1, 2}, true, nullptr, LOG_INFO},
    };
    KernelSink sink;
    RingFeeder ring;
    uint8_t seed = 0x10;
    for (const auto &c : cases) {
        // A new root per row keeps a NO_DB row from finding the previous row's database. Those
        // rows pass the filter step through the override of 1, which mask 1 matches, and so get as
        // far as rendering before they fail.
        Sysroot root(false, false);
        if (c.db == FILTER_DB) {
            std::string json = root.Dir() + "/filters.json";
            std::ofstream(json) << FILTER_DB_JSON;
            std::string error;
            ASSERT_TRUE(KivDbGen::BuildDatabase(json, root.DbPath(), error)) << error;
        }
        ScopedClient client(CLIENT, c.mask);
        // Filters come from the database, not from the override.
        KivServer::GetInstance().SetDataFilter(c.db == FILTER_DB ? 0 : 1);
        client.SetDataFormat(c.format);
        ++seed;
        uint32_t sn = SnOfNextRequest();
        client.Request(0x1003, Query(seed, c.asked));
        // Starts after the request, so only what the confirmation logs is searched.
        LogCapture capture;
        Bytes cnf = KernelMsg(4, sn, Records(c.records));
        ASSERT_TRUE(ring.Feed(cnf)) << c.name;
        Finals f = FinalsOf(client.Callback(), seed);
        ChrReqInfo info;
        // The entry has to go in both outcomes; one left behind would get a second answer from the
        // timeout pass.
        EXPECT_FALSE(KivServer::GetInstance().Requests().GetReqInfo(sn, info)) << c.name;
        if (c.delivered) {
            EXPECT_EQ(f.data, 1u) << c.name << capture.Dump();
            EXPECT_EQ(f.results, 0u) << c.name;
            if (c.format != 2) {
                // The raw form carries the whole confirmation.
                Bytes expected = KitFlagBytes(seed);
                // The client's payload is its kit flag followed by the kernel message from byte 12
                // on; the first 12 bytes are not passed on.
                expected.insert(expected.end(), cnf.begin() + 12, cnf.end());
                EXPECT_EQ(f.dataPayload, expected) << c.name;
            }
            continue;
        }
        EXPECT_EQ(f.data, 0u) << c.name;
        EXPECT_EQ(f.results, 1u) << c.name << capture.Dump();
        EXPECT_EQ(f.lastResult, 1u) << c.name;
        EXPECT_TRUE(capture.Contains(c.log, c.level)) << c.name << capture.Dump();
        EXPECT_TRUE(capture.Contains("cnf not prepared", LOG_WARN)) << c.name;
        // Nothing more comes for it: the timeout pass finds nothing.
        g_fakeNow.store(KivRequestCache::MonotonicSeconds() + 60);
        // Switched only after the fake time is set, 60 s ahead and far beyond the five-second
        // limit. The real clock must be back before the next row's request is stamped.
        KivRequestCache::SetClock(FakeClock);
        KivServer::GetInstance().ExpireRequests();
        KivRequestCache::SetClock(nullptr);
        EXPECT_EQ(FinalsOf(client.Callback(), seed).results, 1u) << c.name;
    }
}

TEST_F(EngineFinalAnswer, RequestsThatCannotBeCached)
{
    KernelSink sink;
    ScopedClient client(CLIENT, 1);
    auto &requests = KivServer::GetInstance().Requests();
    ChrReqInfo filler;
    // The fillers belong to an id other than the test client's, are stamped with the present so
    // they are not due to expire, and use serials far above those the engine hands out here.
    filler.clientId = 99;
    filler.reqTime = KivServer::MonotonicSeconds();
    for (uint32_t i = 0; i < ZeKivService::REQ_INFO_MAX_CNT; ++i) {
        requests.PutReqInfo(filler, 1000000 + i);
    }
    struct Case {
        const char *name;
        uint16_t msgId;
        Bytes payload;
    } cases[] = {
        {"query", 0x1003, Query(0x40, {1, 2})},
        {"setting", 0x1007, ReqPayload(0x41, Bytes(8, 1))},
        {"setting without data", 0x1007, ReqPayload(0x42, Bytes(4, 1))},
        {"priority setting", 0x1009, ReqPayload(0x43, Bytes(8, 1))},
        {"extended query", 0x1013, ReqPayload(0x44, Bytes(9, 1))},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        client.Request(c.msgId, c.payload);
        // The kit flag opens the payload and its first byte is the seed, 0x40 for the first row.
        Finals f = FinalsOf(client.Callback(), c.payload[0]);
        EXPECT_EQ(f.results, 1u) << c.name;
        EXPECT_EQ(f.lastResult, 1u) << c.name;
        // The client lives through all rows, so its 0x1004 count grows by one per row. The row
        // index comes from c's address, so c must stay a reference into the array.
        EXPECT_EQ(client.Callback().WithId(0x1004).size(), static_cast<size_t>(&c - cases + 1)) << c.name;
        EXPECT_TRUE(capture.Contains("req ignored, msgSn: ", LOG_WARN)) << c.name;
        // A request that is not cached must not reach the kernel either, because its confirmation
        // would find nothing to answer.
        EXPECT_TRUE(sink.Msgs().empty()) << c.name;
    }
    EXPECT_EQ(requests.GetReqInfoCount(), ZeKivService::REQ_INFO_MAX_CNT);

    // The group cache at its bound: a configuration request ends with 0x1024 and result 1.
    for (uint32_t i = 0; i < ZeKivService::GROUP_REQ_INFO_MAX_CNT; ++i) {
        ZeKivService::ChrGroupHead head;
        head.msgInfo = {7, 0, 0};
        // Every filler must be accepted, which makes the configuration request below the first one
        // over the bound.
        ASSERT_TRUE(requests.CacheGroupReqInfo(2000000 + i, 99, {}, head));
    }
    LogCapture capture;
    Bytes payload = KitFlagBytes(0x50);
    payload.push_back(3);
    payload.resize(16, 0);
    client.Request(0x1027, payload);
    auto answers = client.Callback().WithId(0x1024);
    ASSERT_EQ(answers.size(), 1u);
    Bytes expected = KitFlagBytes(0x50);
    // Scene id 0xFFFF, two zero bytes, then result 1 in little-endian order.
    Append(expected, {0xFF, 0xFF, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(answers[0].Payload(), expected);
    EXPECT_TRUE(capture.Contains("group req ignored, msgSn: ", LOG_WARN));
    EXPECT_TRUE(sink.Msgs().empty());
}

TEST_F(EngineFinalAnswer, LargeQueryAgesFromItsLastMessageSent)
{
    constexpr uint16_t FLAGS = 300;
    g_fakeNow.store(5000);
    KivRequestCache::SetClock(FakeClock);
    // Every 20 kernel messages take a second: the whole query takes 15 s to send.
    std::atomic<uint32_t> sent {0};
    // 300 flags make 300 messages, so the clock goes from 5000 to 5015 while the query is being
    // sent.
    KivServer::GetInstance().SetKernelSender([&sent](const uint8_t *, uint32_t) {
        if (++sent % 20 == 0) {
            g_fakeNow.fetch_add(1);
        }
        return true;
    });
    RingFeeder ring;
    ScopedClient client(CLIENT, 1);
    std::vector<uint16_t> alms;
    for (uint16_t i = 1; i <= FLAGS; ++i) {
        alms.push_back(i);
    }
    uint32_t sn = SnOfNextRequest();
    client.Request(0x1003, Query(0x60, alms));
    ASSERT_EQ(sent.load(), FLAGS);
    // Now 5019: 19 s after the first message but 4 s after the last. An age counted from the start
    // of sending would expire the query here.
    g_fakeNow.fetch_add(4);
    KivServer::GetInstance().ExpireRequests();
    EXPECT_TRUE(client.Callback().WithId(0x1004).empty());
    ASSERT_TRUE(ring.Feed(KernelMsg(4, sn, Records(alms))));
    Finals f = FinalsOf(client.Callback(), 0x60);
    EXPECT_EQ(f.data, 1u);
    EXPECT_EQ(f.results, 0u);
    KernelSink quiet;

    // Once sent, it expires five seconds after its last message.
    sent.store(0);
    uint32_t sn2 = SnOfNextRequest();
    client.Request(0x1003, Query(0x61, alms));
    g_fakeNow.fetch_add(4);
    KivServer::GetInstance().ExpireRequests();
    ChrReqInfo info;
    EXPECT_TRUE(KivServer::GetInstance().Requests().GetReqInfo(sn2, info));
    // Four seconds kept it, the fifth ends it, with result 2 for a timeout instead of the 1 used
    // for undeliverable answers.
    g_fakeNow.fetch_add(1);
    KivServer::GetInstance().ExpireRequests();
    f = FinalsOf(client.Callback(), 0x61);
    EXPECT_EQ(f.results, 1u);
    EXPECT_EQ(f.lastResult, 2u);
}
