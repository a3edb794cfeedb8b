// Engine caches, limits and serial numbers.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/kiv_server.h"
#include "engine_test_util.h"
#include "log_capture.h"

using KivPlatform::LogCapture;
using ZeKivService::ChrFlag;
using ZeKivService::ChrGroupHead;
using ZeKivService::ChrReqInfo;
using ZeKivService::KitFlag;
using ZeKivService::KivServer;

// Checks the request cache on its own and the parts of the engine singleton that need no kernel
// messages. The cache tests each build a private cache, drive it through caching, taking, putting
// back and timing out, and compare results, counts and log text. State outlives a test only in the
// engine singleton and in the cache clock, which is set through a static call. The engine's
// construction log and first serial number are captured by static initialisers, since both can be
// seen only once per process.
class EngineState : public KivEngineTest::EngineTest {};

namespace {
// The engine is built on first use, before any test runs.
const bool g_constructionLogged = [] {
    // The capture has to exist before the first GetInstance call, because the constructor logs its
    // line only while building the singleton.
    LogCapture capture;
    (void)KivServer::GetInstance();
    return capture.Contains("KivServer::KivServer() init ok", LOG_INFO);
}();
// Variables of one file are initialised in order of definition, so this must stay below
// g_constructionLogged; placed above, it would build the engine with no capture running.
const uint32_t g_firstSn = KivServer::GetInstance().GenMsgSn();

KitFlag Kit(uint8_t v)
{
    // The empty braces zero the whole flag, so two kits differ only in their first byte.
    KitFlag k {};
    k.data[0] = v;
    return k;
}
} // namespace

TEST_F(EngineState, SerialNumbersStartAtOneAndStayDistinct)
{
    // The first serial number of the process is 1 (taken before any test ran).
    EXPECT_EQ(g_firstSn, 1u);
    KivServer &server = KivServer::GetInstance();
    // Only the steps between numbers are compared, as the number reached by now depends on what
    // ran earlier in the process.
    uint32_t sn = server.GenMsgSn();
    EXPECT_EQ(server.GenMsgSn(), sn + 1);
    EXPECT_EQ(server.GenMsgSn(), sn + 2);
}

TEST_F(EngineState, SingleRequestCacheLimit)
{
    ZeKivService::KivRequestCache cache;
    // Fills all but one of the 1000 places, so the next call is the last one accepted.
    for (uint32_t sn = 1; sn <= 999; ++sn) {
        ASSERT_TRUE(cache.CacheReqInfo(sn, 1, 5, Kit(1), {}));
    }
    LogCapture capture;
    EXPECT_TRUE(cache.CacheReqInfo(1000, 1, 5, Kit(1), {{0x101, 0, 1}}));
    EXPECT_TRUE(capture.Contains("req cached, msgSn: 1000, clientId: 5, cnt: 1000", LOG_DEBUG));
    // The refused request is not counted: the log still says 1000.
    EXPECT_FALSE(cache.CacheReqInfo(1001, 1, 6, Kit(1), {}));
    EXPECT_TRUE(capture.Contains("req ignored, msgSn: 1001, clientId: 6, cnt: 1000", LOG_WARN));
    ChrReqInfo info;
    EXPECT_FALSE(cache.GetReqInfo(1001, info));
    // Putting a request back is never refused.
    cache.PutReqInfo(info, 1002);
    // 1000 cached requests plus the one put back past the limit.
    EXPECT_EQ(cache.GetReqInfoCount(), 1001u);
    // An existing serial number is replaced, not refused, below the limit.
    cache.RemoveReqInfo(1002);
    // The two removals bring the count from 1001 to 999, so the next call tests replacement and
    // not refusal at the limit.
    cache.RemoveReqInfo(1);
    EXPECT_TRUE(cache.CacheReqInfo(1000, 20, 9, Kit(2), {}));
    ASSERT_TRUE(cache.GetReqInfo(1000, info));
    EXPECT_EQ(info.clientId, 9u);
    EXPECT_EQ(info.msgType, 20u);
}

TEST_F(EngineState, TakeReqInfoRemovesAndLeavesOutputWhenAbsent)
{
    ZeKivService::KivRequestCache cache;
    ASSERT_TRUE(cache.CacheReqInfo(7, 1, 3, Kit(9), {{0x101, 0, 1}, {0x101, 0, 2}}));
    ChrReqInfo info;
    ASSERT_TRUE(cache.TakeReqInfo(info, 7));
    EXPECT_EQ(info.clientId, 3u);
    EXPECT_EQ(info.kitFlag.data[0], 9);
    ASSERT_EQ(info.chrFlags.size(), 2u);
    EXPECT_EQ(info.chrFlags[1].almId, 2);
    EXPECT_TRUE(info.jsonText.empty());
    // The marker 77 would be overwritten if a failed take wrote to its output; serial number 7 is
    // absent because the first take removed it.
    ChrReqInfo untouched;
    untouched.clientId = 77;
    EXPECT_FALSE(cache.TakeReqInfo(untouched, 7));
    EXPECT_EQ(untouched.clientId, 77u);
}

TEST_F(EngineState, GroupRequestCacheLimitAndDuplicates)
{
    ZeKivService::KivRequestCache cache;
    for (uint32_t sn = 1; sn <= 100; ++sn) {
        ChrGroupHead head;
        // The scene id equals the serial number, so the lookup of 100 below proves which head was
        // stored.
        head.msgInfo = {static_cast<uint16_t>(sn), 0, 0};
        ASSERT_TRUE(cache.CacheGroupReqInfo(sn, 1, Kit(0), head));
    }
    LogCapture capture;
    ChrGroupHead head;
    EXPECT_FALSE(cache.CacheGroupReqInfo(101, 4, Kit(0), head));
    EXPECT_TRUE(capture.Contains("group req ignored, msgSn: 101, clientId: 4, cnt: 100", LOG_WARN));
    EXPECT_EQ(cache.GetSceneId(100), 100);
    // An unknown serial number gives scene id 0, which shows that the refused head was not stored.
    EXPECT_EQ(cache.GetSceneId(101), 0);
}

TEST_F(EngineState, DuplicateGroupSerialKeepsCachedHead)
{
    ZeKivService::KivRequestCache cache;
    ChrGroupHead first;
    first.msgInfo = {12, 1, 0};
    // One entry is enough to tell a head that was moved from, which ends up empty, from one left
    // alone.
    first.cnfDatas[0x10100000001ULL] = {};
    ASSERT_TRUE(cache.CacheGroupReqInfo(5, 2, Kit(0), first));
    EXPECT_TRUE(first.cnfDatas.empty()); // moved into the cache
    LogCapture capture;
    ChrGroupHead second;
    second.msgInfo = {13, 1, 0};
    second.cnfDatas[0x10200000002ULL] = {};
    EXPECT_FALSE(cache.CacheGroupReqInfo(5, 3, Kit(0), second));
    EXPECT_TRUE(capture.Contains("Duplicate msgSn, clientId: 3, msgSn: 5, cnt: 1", LOG_ERROR));
    EXPECT_EQ(cache.GetSceneId(5), 12);
    // A refused head is not moved from, so the caller still owns its entry.
    EXPECT_EQ(second.cnfDatas.size(), 1u);
}

TEST_F(EngineState, GetGroupConfigInfoByKind)
{
    // Both fields form the type that is logged, with isSceneQuery in the upper 16 bits: 1 and 5
    // give 65536 + 5 = 65541. Types 2 and 3 are accepted.
    struct Case {
        uint16_t msgTotal;
        uint16_t isSceneQuery;
        bool ok;
        const char *log;
    } cases[] = {
        {2, 0, true, nullptr},
        {3, 0, true, nullptr},
        {5, 1, false, "invalid configType: 65541, groupSn: "},
        {4, 0, false, "invalid configType: 4, groupSn: "},
    };
    ZeKivService::KivRequestCache cache;
    uint32_t sn = 40;
    for (const auto &c : cases) {
        ++sn;
        ChrGroupHead head;
        // The scene id is not 0, so a kept entry can be told from a removed one, for which
        // GetSceneId gives 0.
        head.msgInfo = {0xFFFF, 0, 0};
        head.msgTotal = c.msgTotal;
        head.isSceneQuery = c.isSceneQuery;
        ASSERT_TRUE(cache.CacheGroupReqInfo(sn, 8, Kit(0x5A), head));
        LogCapture capture;
        uint32_t clientId = 0;
        uint8_t configType = 0;
        KitFlag kit {};
        EXPECT_EQ(cache.GetGroupConfigInfo(sn, clientId, configType, kit), c.ok) << c.msgTotal;
        if (c.ok) {
            EXPECT_EQ(clientId, 8u);
            EXPECT_EQ(configType, c.msgTotal);
            EXPECT_EQ(kit.data[0], 0x5A);
            EXPECT_EQ(cache.GetSceneId(sn), 0); // removed
        } else {
            EXPECT_TRUE(capture.Contains(std::string(c.log) + std::to_string(sn), LOG_ERROR));
            EXPECT_EQ(cache.GetSceneId(sn), 0xFFFF); // kept
        }
    }
    uint32_t clientId = 0;
    uint8_t configType = 0;
    KitFlag kit {};
    EXPECT_FALSE(cache.GetGroupConfigInfo(999, clientId, configType, kit));
}


TEST_F(EngineState, ConstructionLogsAndBuffers)
{
    LogCapture capture;
    KivServer &server = KivServer::GetInstance();
    // Construction happened before this test's capture began, so the result saved at start-up is
    // checked instead.
    EXPECT_TRUE(g_constructionLogged);
    EXPECT_EQ(server.GetDataFilterOverride(), 1u);
    EXPECT_TRUE(server.InitBuffer());
    EXPECT_TRUE(capture.Contains("Init buffer succeed", LOG_INFO));
    server.FreeBuffer();
    EXPECT_TRUE(capture.Contains("Free buffer succeed", LOG_INFO));
}

namespace {
// The test clock's value; tests move time by storing to it, without sleeping.
std::atomic<int64_t> g_stateNow {100};
int64_t StateNow()
{
    return g_stateNow.load();
}

// One answered query in the order its steps come: the kernel's reply and data confirmation take
// it out (the reply puts it back), and its send is marked after the send pause or before the answer.
void AnsweredQuery(ZeKivService::KivRequestCache &cache, uint32_t sn, bool markedLast)
{
    ChrReqInfo info;
    ASSERT_TRUE(cache.CacheReqInfo(sn, 1, 3, Kit(1), {{0x101, 0, 1}}));
    if (!markedLast) {
        cache.MarkSent(sn);
    }
    ASSERT_TRUE(cache.TakeReqInfo(info, sn));
    cache.PutReqInfo(info, sn);
    ASSERT_TRUE(cache.TakeReqInfo(info, sn));
    if (markedLast) {
        // This mark arrives when the request has already left the cache, so no later take of this
        // serial number would clear it.
        cache.MarkSent(sn);
    }
}
} // namespace

TEST_F(EngineState, AnsweredQueriesLeaveNoSendTimesBehind)
{
    struct Case {
        const char *name;
        bool markedLast;
    };
    const Case cases[] = {{"send marked before the answer", false}, {"answer within the send pause", true}};
    for (const Case &c : cases) {
        ZeKivService::KivRequestCache cache;
        // If each answer left its send time behind, the count would reach 100 here.
        for (uint32_t sn = 1; sn <= 100; ++sn) {
            AnsweredQuery(cache, sn, c.markedLast);
        }
        EXPECT_EQ(cache.GetReqInfoCount(), 0u) << c.name;
        // At most the last one taken, until the next take.
        EXPECT_LE(cache.GetSendTimeCount(), 1u) << c.name;
    }
}

TEST_F(EngineState, RequestTakenOutKeepsTheSendMarkedMeanwhile)
{
    ZeKivService::KivRequestCache::SetClock(&StateNow);
    ZeKivService::KivRequestCache cache;
    g_stateNow.store(100);
    ASSERT_TRUE(cache.CacheReqInfo(5, 1, 3, Kit(1), {{0x101, 0, 1}, {0x101, 0, 2}}));
    g_stateNow.store(104);
    ChrReqInfo info;
    ASSERT_TRUE(cache.TakeReqInfo(info, 5));
    // The request is out of the cache at this moment, so the mark has to be remembered until the
    // request is put back.
    cache.MarkSent(5);
    cache.PutReqInfo(info, 5);
    uint32_t expired = 0;
    auto count = [&expired](uint32_t, const ChrReqInfo &, uint32_t) { ++expired; };
    // At 108 the request is 8 old counted from caching but only 4 from its send mark at 104, so it
    // must stay; at 109, 5 after the mark, it expires.
    g_stateNow.store(108);
    cache.ReqInfoTimeout(count);
    EXPECT_EQ(expired, 0u);
    g_stateNow.store(109);
    cache.ReqInfoTimeout(count);
    EXPECT_EQ(expired, 1u);
    // The clock is shared by all caches of the process, so the test's frozen one must not stay in
    // place.
    ZeKivService::KivRequestCache::SetClock(nullptr);
}
