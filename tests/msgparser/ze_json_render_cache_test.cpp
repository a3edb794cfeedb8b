/*
 * Checks a renderer that keeps its trees between calls against one that loads them anew for each
 * record. PerCall and Reused send the same key and bytes down the two paths and return an Outcome,
 * so that result and text are compared together. The build, tree and node counts show whether a
 * tree was reused, evicted or rebuilt, which the text cannot. A cache has to be opened on a
 * database before it renders; the tests then vary element counts, files, bounds and threads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_json_render_cache.h"

using namespace MsgDbFixture;
using KivPlatform::LogCapture;

namespace {
using F = LayoutBuilder::Field;

// Comparing the text along with ok also catches a path that fails but has already changed its
// output.
struct Outcome {
    bool ok;
    std::string text;
    bool operator==(const Outcome &other) const { return ok == other.ok && text == other.text; }
};

// gtest prints both sides of a failed comparison with this operator. It is found by argument
// lookup, so it has to stay in the namespace of Outcome.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << (o.ok ? "true " : "false ") << o.text;
}

// A failed Open and a failed rendering both end as false with the marker text, so a comparison
// cannot tell them apart.
Outcome PerCall(const std::string &path, unsigned long key, const std::vector<unsigned char> &record)
{
    auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    Outcome out{false, "untouched"};
    if (renderer->Open(path)) {
        out.ok = renderer->GetJsonContent(key, record.data(), static_cast<unsigned int>(record.size()), out.text);
    }
    return out;
}

Outcome Reused(ZeJsonRenderCache &cache, unsigned long key, const std::vector<unsigned char> &record)
{
    // The marker must be the same as in PerCall, or two equal failures would compare as different.
    Outcome out{false, "untouched"};
    out.ok = cache.GetJsonContent(key, record.data(), static_cast<unsigned int>(record.size()), out.text);
    return out;
}

// A record type "R" under key with one UINT8 member named name.
void OneMember(TestDb &db, unsigned long key, const std::string &name)
{
    LayoutBuilder b;
    b.Add(b.Add(NONE, F{100, 24, 0, 8}), F{101, 2, 0, 8});
    AddRecordType(db, b.Records(), key, false, {{101, name}});
}
} // namespace

TEST(ZeJsonRenderCache, RendersLikeThePerCallPathOverTheExampleSchema)
{
    TestDb db("differential");
    FillExampleDb(db);
    LogCapture quiet;
    ZeJsonRenderCache cache;
    ASSERT_TRUE(cache.Open(db.Path()));
    // The fixed seed produces the same records on every run, so a reported key and length can be
    // reproduced.
    std::mt19937 random(20261222);
    std::vector<unsigned long> keys = ExampleKeys();
    keys.push_back(0x999); // unknown key: both fail
    int rendered = 0;
    for (int round = 0; round < 40; ++round) {
        for (unsigned long key : keys) {
            // Lengths run from 0 to 71. The worked example needs 59 bytes, so about 13 in 72 of
            // its records are long enough and the rest exercise the length failure.
            size_t length = random() % 72;
            std::vector<unsigned char> record(length);
            for (auto &byte : record) {
                // Small values often, so control counts hit 0, low and high.
                byte = static_cast<unsigned char>(random() % 3 == 0 ? random() % 4 : random());
            }
            Outcome expected = PerCall(db.Path(), key, record);
            Outcome actual = Reused(cache, key, record);
            EXPECT_EQ(actual, expected) << "key 0x" << std::hex << key << " length " << std::dec << length;
            // A filtered record succeeds without writing a text, so it is not counted as rendered.
            rendered += expected.ok && expected.text != "untouched" ? 1 : 0;
        }
    }
    EXPECT_GT(rendered, 100); // the random lengths must reach full records often
    EXPECT_EQ(Reused(cache, WorkedExampleKey(), WorkedExampleRecord()).text, WORKED_EXAMPLE_JSON);
    for (unsigned long key : ExampleKeys()) {
        auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
        ASSERT_TRUE(renderer->Open(db.Path()));
        unsigned int expectedFilter = 0;
        // The paired variables start with different values, so the comparisons below cannot pass
        // on values that no call has written.
        unsigned int filter = 1;
        bool expectedCache = false;
        bool appCache = true;
        ASSERT_TRUE(renderer->GetFilter(key, expectedFilter));
        ASSERT_TRUE(renderer->GetAppCache(key, expectedCache));
        ASSERT_TRUE(cache.GetFilter(key, filter));
        ASSERT_TRUE(cache.GetAppCache(key, appCache));
        EXPECT_EQ(filter, expectedFilter);
        EXPECT_EQ(appCache, expectedCache);
    }
    // One build per key, however many records.
    EXPECT_EQ(cache.GetBuildCount(), ExampleKeys().size());
}

// One tree, records one after the other whose element counts change and come back: each text
// holds its own record's elements and values.
TEST(ZeJsonRenderCache, EachRecordGetsItsOwnElementsWhenCountsChange)
{
    TestDb db("counts");
    FillExampleDb(db);
    LogCapture quiet;
    ZeJsonRenderCache cache;
    ASSERT_TRUE(cache.Open(db.Path()));
    // Copies the worked record and overwrites a at byte 0, n at byte 19 and m at byte 39 as 32-bit
    // little-endian numbers. For example, -5 is 0xFFFFFFFB and is stored as FB FF FF FF.
    auto record = [](unsigned int a, unsigned int n, unsigned int m) {
        std::vector<unsigned char> r = WorkedExampleRecord();
        for (auto [at, value] : {std::pair<size_t, unsigned int>{0, a}, {19, n}, {39, m}}) {
            for (int i = 0; i < 4; ++i) {
                r[at + i] = static_cast<unsigned char>(value >> (8 * i));
            }
        }
        return r;
    };
    const std::string head = R"({"REC":{"a":)";
    const std::string middle = R"(,"b":[1,2,3],"s":"ab","st":{"x":1,"y":2},"n":)";
    // The order of the rows matters, since all of them use one cached tree: the counts grow, stay,
    // shrink back and reach 0, so elements left over from one row would show in the next. The 7s
    // and 9s already lie in the record behind the counts 2 and 0 and appear once the counts rise.
    struct Case {
        const char *name;
        unsigned int a;
        unsigned int n;
        unsigned int m;
        std::string rest;
    } cases[] = {
        {"worked example", static_cast<unsigned int>(-5), 2, 0, R"(2,"arr":[{"v":1},{"v":2}],"m":0,"e":[]}})"},
        {"more of both", 1, 4, 2, R"(4,"arr":[{"v":1},{"v":2},{"v":7},{"v":7}],"m":2,"e":[9,9]}})"},
        {"counts as before, other value", 7, 4, 2, R"(4,"arr":[{"v":1},{"v":2},{"v":7},{"v":7}],"m":2,"e":[9,9]}})"},
        {"back to the first counts", 8, 2, 0, R"(2,"arr":[{"v":1},{"v":2}],"m":0,"e":[]}})"},
        {"none and one", 9, 0, 1, R"(0,"arr":[],"m":1,"e":[9]}})"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> r = record(c.a, c.n, c.m);
        // The row holds a as unsigned while the record renders it as signed, so 4294967291 has to
        // be expected as -5.
        std::string a = c.a == static_cast<unsigned int>(-5) ? "-5" : std::to_string(c.a);
        Outcome expected{true, head + a + middle + c.rest};
        EXPECT_EQ(Reused(cache, WorkedExampleKey(), r), expected) << c.name;
        // Both paths are held against the literal, because comparing them only with each other
        // would miss an error they share.
        EXPECT_EQ(PerCall(db.Path(), WorkedExampleKey(), r), expected) << c.name;
    }
    EXPECT_EQ(cache.GetBuildCount(), 1u);
}

TEST(ZeJsonRenderCache, FailuresLogLikeThePerCallPath)
{
    TestDb db("failures");
    FillExampleDb(db);
    ZeJsonRenderCache cache;
    LogCapture capture;
    std::string text = "untouched";
    EXPECT_FALSE(cache.GetJsonContent(WorkedExampleKey(), nullptr, 0, text));
    EXPECT_TRUE(capture.Contains("ZeJsonRenderCache::GetJsonContent fail, no db is open", LOG_ERROR));
    EXPECT_FALSE(cache.Open(db.Path() + ".missing"));
    EXPECT_TRUE(capture.Contains("ZeJsonRenderCache::Open fail, failed to stat db, dbPath: " + db.Path() + ".missing",
                                 LOG_ERROR));
    // The failed Open before must not keep this one from working.
    ASSERT_TRUE(cache.Open(db.Path()));
    capture.Clear();
    EXPECT_FALSE(cache.GetJsonContent(0x999, nullptr, 0, text));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetMsgTree Fail, failed to LoadMsgTreeByAlarmId", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent fail, failed to GetMsgTree or rootNode is nullptr, "
                                 "msgKey: 0x999", LOG_ERROR));
    std::vector<unsigned char> shorter = WorkedExampleRecord();
    shorter.pop_back();
    // The length is checked against the tree, so the tree is built and stays cached although this
    // record fails.
    EXPECT_FALSE(Reused(cache, WorkedExampleKey(), shorter).ok);
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, bufferLen is smaller than struSize, struSize: 59, "
                                 "bufferLen: 58", LOG_ERROR));
    // Key 0x999 could not be loaded and leaves no entry, so the worked example's tree is the only
    // one.
    EXPECT_EQ(cache.GetTreeCount(), 1u);
    EXPECT_EQ(text, "untouched");
}

TEST(ZeJsonRenderCache, ReplacedOrRewrittenDatabaseIsReadAfresh)
{
    TestDb db("identity");
    OneMember(db, 0x5, "before");
    db.Close();
    ZeJsonRenderCache cache;
    // With an interval of 0 the file is checked on each call. A longer one could still serve the
    // old tree right after the changes below.
    cache.SetRecheckInterval(0);
    ASSERT_TRUE(cache.Open(db.Path()));
    EXPECT_EQ(Reused(cache, 0x5, {7}).text, "{\"R\":{\"before\":7}}");

    {
        TestDb replacement("identity_new");
        OneMember(replacement, 0x5, "replaced");
        replacement.Close();
        // rename puts a different file under the path that the cache has open: the name stays the
        // same while the inode changes.
        ASSERT_EQ(rename(replacement.Path().c_str(), db.Path().c_str()), 0);
    }
    LogCapture capture;
    EXPECT_EQ(Reused(cache, 0x5, {7}).text, "{\"R\":{\"replaced\":7}}");
    EXPECT_TRUE(capture.Contains("ZeJsonRenderCache::GetJsonContent, db changed, dropping 1 trees", LOG_INFO));
    EXPECT_EQ(cache.GetBuildCount(), 2u);

    // Rewritten in place: same inode, new contents.
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.Path().c_str(), &handle), SQLITE_OK);
    // The update runs on a separate connection, so the cache is not told and has to notice the
    // change from the file.
    ASSERT_EQ(sqlite3_exec(handle, "update t_msg_node set name = 'rewritten_longer_name' where id = 101;", nullptr,
                           nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    EXPECT_EQ(Reused(cache, 0x5, {7}).text, "{\"R\":{\"rewritten_longer_name\":7}}");
    EXPECT_EQ(cache.GetBuildCount(), 3u);
    // Nothing has changed since the last call, so checking each time must not lead to a rebuild:
    // the count stays at 3.
    EXPECT_EQ(Reused(cache, 0x5, {8}).text, "{\"R\":{\"rewritten_longer_name\":8}}");
    EXPECT_EQ(cache.GetBuildCount(), 3u);

    // Another path drops the trees of the first.
    TestDb other("identity_other");
    OneMember(other, 0x5, "other");
    ASSERT_TRUE(cache.Open(other.Path()));
    // The trees go at Open, before any record asks for one. Both databases use key 0x5, so a tree
    // that stayed would answer for the wrong file.
    EXPECT_EQ(cache.GetTreeCount(), 0u);
    EXPECT_EQ(Reused(cache, 0x5, {1}).text, "{\"R\":{\"other\":1}}");
}

TEST(ZeJsonRenderCache, KeepsTheMostRecentlyUsedTreesWithinItsBounds)
{
    TestDb db("bounds");
    FillExampleDb(db);
    LogCapture quiet;
    // The first argument bounds the number of trees, here two. The results of the calls are
    // ignored, as only the counters matter.
    ZeJsonRenderCache cache(2);
    ASSERT_TRUE(cache.Open(db.Path()));
    std::vector<unsigned char> record(64, 1);
    Reused(cache, LinkFailureKey(), record);
    Reused(cache, SceneKeyMsgKey(), record);
    Reused(cache, LinkFailureKey(), record); // now the most recent
    Reused(cache, TimeoutCnfKey(), record);  // evicts the scene key's tree
    EXPECT_EQ(cache.GetTreeCount(), 2u);
    EXPECT_EQ(cache.GetBuildCount(), 3u);
    // This hit keeps the builds at 3 and proves that eviction goes by last use. By order of
    // insertion this tree, the oldest, would have gone and the count would be 4.
    Reused(cache, LinkFailureKey(), record);
    EXPECT_EQ(cache.GetBuildCount(), 3u);
    Reused(cache, SceneKeyMsgKey(), record);
    EXPECT_EQ(cache.GetBuildCount(), 4u);

    // A node budget below two trees keeps only the newest one.
    ZeJsonRenderCache small(16, 10);
    ASSERT_TRUE(small.Open(db.Path()));
    EXPECT_TRUE(Reused(small, WorkedExampleKey(), WorkedExampleRecord()).ok);
    EXPECT_GT(small.GetNodeCount(), 10u);
    Reused(small, LinkFailureKey(), record);
    EXPECT_EQ(small.GetTreeCount(), 1u);
    EXPECT_EQ(small.GetNodeCount(), 4u);
    small.Clear();
    EXPECT_EQ(small.GetTreeCount(), 0u);
}

TEST(ZeJsonRenderCache, TwoThreadsRenderTheSameAndOtherKeysAtOnce)
{
    TestDb db("threads");
    FillExampleDb(db);
    LogCapture quiet;
    // Three trees have room for the three keys used, so only the calls to Clear remove trees here.
    ZeJsonRenderCache cache(3);
    ASSERT_TRUE(cache.Open(db.Path()));
    std::vector<unsigned char> plain(14, 2);
    // The expected texts are made on the per-call path before any thread starts, and the threads
    // then only read them.
    std::string plainText = PerCall(db.Path(), LinkFailureKey(), plain).text;
    std::string sceneText = PerCall(db.Path(), SceneKeyMsgKey(), plain).text;
    std::vector<unsigned char> example = WorkedExampleRecord();
    // Each thread counts into its own variable, so the counters need no lock. The seed shifts the
    // key sequence: threads with equal seeds tend to meet on one key, the third on another.
    auto worker = [&](int seed, int &mismatches) {
        for (int i = 0; i < 300; ++i) {
            switch ((i + seed) % 3) {
                case 0:
                    mismatches += Reused(cache, WorkedExampleKey(), example).text != WORKED_EXAMPLE_JSON;
                    break;
                case 1:
                    mismatches += Reused(cache, LinkFailureKey(), plain).text != plainText;
                    break;
                default:
                    mismatches += Reused(cache, SceneKeyMsgKey(), plain).text != sceneText;
                    break;
            }
            // Runs at 99, 199 and 299, possibly while another thread is rendering from a tree that
            // is being dropped; that rendering must still finish with the right text.
            if (i % 100 == 99) {
                cache.Clear();
            }
        }
    };
    int first = 0;
    int second = 0;
    int third = 0;
    // std::thread copies its arguments, so std::ref is needed to let the worker write to the
    // counter declared here.
    std::thread a(worker, 0, std::ref(first));
    std::thread b(worker, 0, std::ref(second));
    std::thread c(worker, 1, std::ref(third));
    // The counters may be read only after the joins, which make the threads' writes visible here.
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
}

TEST(ZeJsonRenderCache, ProcessWideInstanceIsOneObject)
{
    TestDb db("instance");
    OneMember(db, 0x5, "v");
    ZeJsonRenderCache &cache = ZeJsonRenderCache::GetInstance();
    EXPECT_EQ(&cache, &ZeJsonRenderCache::GetInstance());
    // The instance outlives this test and keeps the opened path, so other code using it has to
    // open its own database first.
    ASSERT_TRUE(cache.Open(db.Path()));
    EXPECT_EQ(Reused(cache, 0x5, {3}).text, "{\"R\":{\"v\":3}}");
}
