/*
 * Renders binary records to JSON text with a message database built from the example schema, and
 * holds two ways of rendering to the same result. PerCall creates a renderer and opens the
 * database for each record, while the render cache is opened once and serves many. One test
 * compares a known record with its exact text; the other feeds both ways the same pseudo-random
 * records.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_json_render_cache.h"
#include "msgparser/ze_msg_db_read.h"

using namespace MsgDbFixture;

namespace {
// Builds examples/messages.json with kiv_dbgen into a file removed at the end of the test.
class ExampleDb {
public:
    ExampleDb()
    {
        // The process id keeps test processes that run at the same time from sharing a file.
        m_path = "/tmp/kiv_msgparser_example_" + std::to_string(getpid()) + ".db";
        std::string command = std::string(KIV_DBGEN_PATH) + " " + KIV_EXAMPLE_SCHEMA + " -o " + m_path;
        m_ok = system(command.c_str()) == 0;
    }
    ~ExampleDb() { unlink(m_path.c_str()); }
    bool Ok() const { return m_ok; }
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
    bool m_ok = false;
};

// Gives false if either the open or the rendering fails; a failed open skips the rendering.
bool PerCall(const std::string &path, unsigned long key, const std::vector<unsigned char> &record, std::string &text)
{
    auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    return renderer->Open(path) &&
           renderer->GetJsonContent(key, record.data(), static_cast<unsigned int>(record.size()), text);
}
} // namespace

TEST(ExampleSchema, WorkedExampleRendersExactlyToItsLine)
{
    ExampleDb db;
    ASSERT_TRUE(db.Ok());
    std::string text = "untouched";
    ASSERT_TRUE(PerCall(db.Path(), WorkedExampleKey(), WorkedExampleRecord(), text));
    EXPECT_EQ(text, WORKED_EXAMPLE_JSON);
}

TEST(ExampleSchema, ReusePathRendersLikeThePerCallPathForEveryKey)
{
    ExampleDb db;
    ASSERT_TRUE(db.Ok());
    ZeMsgDbRead reader;
    ASSERT_TRUE(reader.Open(db.Path()));
    std::unordered_set<unsigned long> keySet;
    ASSERT_TRUE(reader.LoadMsgKeyIds(keySet));
    keySet.erase(0);
    ASSERT_GE(keySet.size(), 7u);
    KivPlatform::LogCapture quiet;
    ZeJsonRenderCache cache;
    ASSERT_TRUE(cache.Open(db.Path()));
    std::mt19937 random(4164);
    size_t rendered = 0;
    for (int round = 0; round < 30; ++round) {
        for (unsigned long key : keySet) {
            // Lengths run from 0 to 159, so empty and very short records are covered. About a
            // third of the bytes are limited to 0 to 3, which makes small values far more common
            // than uniform bytes would.
            std::vector<unsigned char> record(random() % 160);
            for (auto &byte : record) {
                byte = static_cast<unsigned char>(random() % 3 == 0 ? random() % 4 : random());
            }
            // Both texts start out equal, so the comparison also covers what a failed call leaves
            // in its output.
            std::string expected = "untouched";
            std::string actual = "untouched";
            bool expectedOk = PerCall(db.Path(), key, record, expected);
            bool actualOk = cache.GetJsonContent(key, record.data(), static_cast<unsigned int>(record.size()), actual);
            EXPECT_EQ(actualOk, expectedOk) << std::hex << key;
            EXPECT_EQ(actual, expected) << std::hex << key;
            rendered += expectedOk && expected != "untouched";
        }
    }
    // Guards against agreement by failure alone: with 7 keys there are 210 records, and more than
    // 35 must really produce text.
    EXPECT_GT(rendered, keySet.size() * 5);
    // One build per key over all 30 rounds shows that later rounds reuse the first build.
    EXPECT_EQ(cache.GetBuildCount(), keySet.size());
}
