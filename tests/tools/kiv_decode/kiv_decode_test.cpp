/* kiv_decode's work in-process: single lookups, the JSON-lines stream, hex input and UTF-8 repair. */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "common/dbtools_test_util.h"
#include "log_capture.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_decode/decode_text.h"
#include "tools/kiv_decode/json_check.h"
#include "tools/kiv_decode/record_decoder.h"
#include "tools/kiv_decode/stream_pump.h"

using DbToolsTest::TempDir;
using KivDecode::RenderResult;
using KivPlatform::LogCapture;

namespace {

// The three records cover the edges of the filter: 0 means the record is not uploaded, 2 is an
// ordinary value, and a record without one, here also without fields, reads back as 0xFF.
const char *const FIXTURE_SCHEMA = R"({"records": [
  {"key": "0x0000010400000001", "name": "Hidden", "filter": 0, "fields": [{"name": "x", "type": "UINT32"}]},
  {"key": "0x0000010400000002", "name": "Text", "filter": 2, "fields": [{"name": "s", "type": "char", "dims": [4]}]},
  {"key": "0x0000010400000003", "name": "Empty", "fields": []}
]})";

// "e" is packed with nonzero values while its count "m" is 0, so a renderer that ignored the count
// would print 9, 8, 7, 6 instead of an empty list.
const char *const WORKED_VALUES = R"({"a": -5, "b": [1, 2, 3], "s": "ab", "st": {"x": 1, "y": 2}, "n": 2,
  "arr": [{"v": 1}, {"v": 2}, {"v": 7}, {"v": 7}], "m": 0, "e": [9, 8, 7, 6]})";
const char *const WORKED_TEXT =
    R"({"REC":{"a":-5,"b":[1,2,3],"s":"ab","st":{"x":1,"y":2},"n":2,"arr":[{"v":1},{"v":2}],"m":0,"e":[]}})";
constexpr uint64_t WORKED_KEY = 0x0000010100000001ULL;

// Two databases are written for each test: one from the sample schema file and one from
// FIXTURE_SCHEMA. The sample schema is also kept in memory, because packing values into bytes
// needs the schema and not the database.
class KivDecodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(KivDbGen::BuildDatabase(KIV_EXAMPLES_DIR "/messages.json", m_sampleDb, error)) << error;
        KivDbGen::MsgSchema fixture;
        ASSERT_TRUE(KivDbGen::LoadSchemaText(FIXTURE_SCHEMA, fixture, error)) << error;
        ASSERT_TRUE(KivDbGen::WriteDatabase(fixture, m_fixtureDb, error)) << error;
        ASSERT_TRUE(KivDbGen::LoadSchemaFile(KIV_EXAMPLES_DIR "/messages.json", m_sample, error)) << error;
    }

    // Turns JSON values into the bytes of a sample record. It uses EXPECT because gtest's ASSERT
    // macros need a function returning void; after a failure the test therefore goes on with
    // whatever bytes were packed.
    std::vector<uint8_t> Pack(uint64_t key, const std::string &values)
    {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(KivDbGen::PackRecordText(m_sample, key, values, bytes, error)) << error;
        return bytes;
    }

    TempDir m_dir;
    // Both paths are built from m_dir while the fixture is constructed, so m_dir has to stay
    // declared before them.
    std::string m_sampleDb = m_dir.File("sample.db");
    std::string m_fixtureDb = m_dir.File("fixture.db");
    KivDbGen::MsgSchema m_sample;
};

} // namespace

TEST_F(KivDecodeTest, WorkedExampleRendersExactly)
{
    KivDecode::RecordDecoder decoder(m_sampleDb, nullptr);
    std::string text;
    std::string error;
    ASSERT_EQ(decoder.Render(WORKED_KEY, Pack(WORKED_KEY, WORKED_VALUES), text, error), RenderResult::TEXT) << error;
    EXPECT_EQ(text, WORKED_TEXT);
}

TEST_F(KivDecodeTest, FilterAndCacheFlagLookups)
{
    KivDecode::RecordDecoder sample(m_sampleDb, nullptr);
    KivDecode::RecordDecoder fixture(m_fixtureDb, nullptr);
    // Both lookups run for each row, on the decoder the row points to. In the third row the result
    // 3 is 2 | 1: the record's own bits joined with those of a member.
    struct Case {
        const KivDecode::RecordDecoder *decoder;
        uint64_t key;
        unsigned int filter;
        bool cache;
    } cases[] = {
        {&sample, WORKED_KEY, 2, false},
        {&sample, 0x0000010200010030ULL, 2, true},
        {&sample, 0x0000010100000003ULL, 3, false}, // a filter-1 member ORs in
        {&fixture, 0x0000010400000001ULL, 0, false},
        {&fixture, 0x0000010400000003ULL, 0xFF, false},
    };
    for (const Case &c : cases) {
        // Both outputs start with a value the row does not expect, so a lookup that returns true
        // without writing its result is caught.
        unsigned int filter = 12345;
        bool cache = !c.cache;
        std::string error;
        ASSERT_TRUE(c.decoder->Filter(c.key, filter, error)) << std::hex << c.key << ": " << error;
        ASSERT_TRUE(c.decoder->CacheFlag(c.key, cache, error)) << std::hex << c.key << ": " << error;
        EXPECT_EQ(filter, c.filter) << std::hex << c.key;
        EXPECT_EQ(cache, c.cache) << std::hex << c.key;
    }
}

TEST_F(KivDecodeTest, RecordNotToBeUploadedGivesNoText)
{
    // The capture has to exist before the render, since the reason for the missing text appears
    // only in the log and not in the error string.
    LogCapture capture;
    KivDecode::RecordDecoder decoder(m_fixtureDb, nullptr);
    std::string text = "untouched";
    std::string error;
    EXPECT_EQ(decoder.Render(0x0000010400000001ULL, {1, 2, 3, 4}, text, error), RenderResult::NOT_UPLOADED);
    // NOT_UPLOADED is no failure and leaves the output text as it was, so callers must look at the
    // result before they use the text.
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, the msg does not need to be uploaded, msgKey: 0x10400000001",
                                 LOG_INFO))
        << capture.Dump();
}

TEST_F(KivDecodeTest, FailuresNameTheirCause)
{
    LogCapture capture;
    // Without a log collector the decoder has no reason to pass on, so the errors below name only
    // the key, printed with 16 hex digits.
    KivDecode::RecordDecoder decoder(m_sampleDb, nullptr);
    std::string text;
    std::string error;
    EXPECT_EQ(decoder.Render(0x99, {1}, text, error), RenderResult::FAILED);
    EXPECT_EQ(error, "cannot render record 0x0000000000000099");
    // The query holds the key in decimal: 0x99 is 153.
    EXPECT_TRUE(capture.Contains(
        "ZeMsgDbRead::LoadTreeByIds fail, failed to ExecQuery cmd: select * from t_msg_tree where alarm_id in ( 153 );",
        LOG_ERROR))
        << capture.Dump();
    unsigned int filter = 0;
    EXPECT_FALSE(decoder.Filter(0x99, filter, error));
    EXPECT_EQ(error, "no filter for 0x0000000000000099");
    bool cache = false;
    EXPECT_FALSE(decoder.CacheFlag(0x99, cache, error));
    EXPECT_EQ(error, "no cache flag for 0x0000000000000099");

    // Constructing a decoder on a missing file reports nothing; the error comes with the first
    // call. The empty byte list does not matter, as the database is complained about first.
    KivDecode::RecordDecoder missing(m_dir.File("none.db"), nullptr);
    EXPECT_EQ(missing.Render(WORKED_KEY, {}, text, error), RenderResult::FAILED);
    EXPECT_EQ(error, "cannot read the database " + m_dir.File("none.db"));
    // Nothing was created at the missing path.
    EXPECT_NE(access(m_dir.File("none.db").c_str(), F_OK), 0);
}

TEST_F(KivDecodeTest, LogCollectorGivesTheReasonInTheUsersTerms)
{
    // The same lookup as in the test above, now with a collector: the error changes from "no
    // filter for ..." to the actual cause, drawn from what the library logged.
    KivDecode::LogCollector log(false);
    KivDecode::RecordDecoder decoder(m_sampleDb, &log);
    unsigned int filter = 0;
    std::string error;
    EXPECT_FALSE(decoder.Filter(0x99, filter, error));
    // The library's own line (with its query) stays in the log, for -v; the message is the user's.
    EXPECT_EQ(error, "no record type 0x0000000000000099 in the database");
    EXPECT_NE(log.FirstError().find("LoadTreeByIds"), std::string::npos) << log.FirstError();
    // The next lookup starts afresh.
    ASSERT_TRUE(decoder.Filter(WORKED_KEY, filter, error)) << error;
    // A successful lookup leaves no first error behind. If the old line survived, a later failure
    // could be explained with the cause of an earlier one.
    EXPECT_EQ(log.FirstError(), "");
}

TEST(KivDecodeReason, LibraryLinesSaidInTheUsersTerms)
{
    struct Case {
        const char *name;
        const char *line;
        const char *reason;
    };
    // The rows pair a log line with the message made from it. The key and the database name come
    // from the arguments (119 in the query is 0x77), while the sizes are taken from the line and
    // change places: struSize 59 and bufferLen 1 become "has 1 bytes, its type needs 59". A line
    // that is not recognised, or an empty one, gives an empty reason.
    const Case cases[] = {
        {"unknown_type", "[LoadTreeByIds:215] ZeMsgDbRead::LoadTreeByIds fail, failed to ExecQuery cmd: select * from "
                         "t_msg_tree where alarm_id in ( 119 );",
         "no record type 0x0000000000000077 in the database"},
        {"not_a_database", "[Compile:108] ZeMsgDbRead::Compile fail, failed to sqlite3_prepare",
         "not a message database: x.db"},
        {"short_record", "[RenderTree:127] ZeJsonMsg::GetJsonContent, bufferLen is smaller than struSize, struSize: 59, "
                         "bufferLen: 1, msgKey: 0x77",
         "the record has 1 bytes, its type needs 59"},
        {"nothing_to_say", "[Other:1] something else", ""},
        {"no_line", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KivDecode::UserReason(c.line, 0x77, "x.db"), c.reason) << c.name;
    }
}

TEST_F(KivDecodeTest, StreamAnswersEveryLineAndKeepsGoing)
{
    ZeJsonRenderCache sampleCache;
    // The decoder is given a cache at construction and its database by Open, which must succeed
    // before lines are processed.
    KivDecode::StreamDecoder sample(sampleCache, nullptr);
    std::string error;
    ASSERT_TRUE(sample.Open(m_sampleDb, error)) << error;
    std::string worked = KivDbGen::BytesToHex(Pack(WORKED_KEY, WORKED_VALUES));
    // The key is echoed in the form it came in: text stays text, and numbers stay numbers even
    // when refused, as with -5 and 1.5. The numeric key 1103806660624 is 257 * 2^32 + 65552, that
    // is 0x10100010010. A blank line gets an empty answer. Rows whose text contains )" use the
    // R"x( form, because a plain raw string would end there.
    struct Case {
        std::string line;
        std::string out;
    } cases[] = {
        {R"({"key":"0x0000010100000001","hex":")" + worked + "\"}",
         std::string(R"({"key":"0x0000010100000001","json":)") + WORKED_TEXT + "}"},
        {"not json", R"({"key":null,"error":"line is not a JSON object"})"},
        {"[1]", R"({"key":null,"error":"line is not a JSON object"})"},
        {R"({"hex":"00"})",
         R"x({"key":null,"error":"\"key\" must be a message key: a number (65537) or its text (\"0x0000010100000001\")"})x"},
        {R"({"key":-5,"hex":"00"})",
         R"x({"key":-5,"error":"\"key\" must be a message key: a number (65537) or its text (\"0x0000010100000001\")"})x"},
        {R"({"key":1.5,"hex":"00"})",
         R"x({"key":1.5,"error":"\"key\" must be a message key: a number (65537) or its text (\"0x0000010100000001\")"})x"},
        // A numeric key is the key itself.
        {R"({"key":1103806660624,"hex":"010002030a00000005000000"})",
         R"({"key":1103806660624,"json":{"LinkFailure":{"cause":1,"rat":2,"retry":3,"durationMs":10,"cellId":5}}})"},
        {R"({"key":"0x0000010100010010"})", R"({"key":"0x0000010100010010","error":"\"hex\" must be the record bytes as hex text"})"},
        {R"({"key":"0x0000010100010010","hex":"0a0"})",
         R"({"key":"0x0000010100010010","error":"\"hex\": hex text has an odd number of digits"})"},
        {R"({"key":"0x0000010100010010","hex":"0100020300000000"})",
         R"({"key":"0x0000010100010010","error":"cannot render the record"})"},
        {"   ", ""},
        // A decimal key and trailing bytes beyond the structure are fine.
        {R"({"key":"1103806660624","hex":"010002030a0000000500000099"})",
         R"({"key":"1103806660624","json":{"LinkFailure":{"cause":1,"rat":2,"retry":3,"durationMs":10,"cellId":5}}})"},
    };
    // Placed after Open and before the loop, the capture sees the log line of the row with 8 bytes
    // where 12 are needed; its answer gives only the general error because no collector is
    // attached.
    LogCapture capture;
    for (const Case &c : cases) {
        // One decoder handles all rows in turn, so this also shows that a refused line does not
        // spoil the ones after it.
        EXPECT_EQ(sample.ProcessLine(c.line), c.out) << c.line;
    }
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, bufferLen is smaller than struSize, struSize: 12, "
                                 "bufferLen: 8, msgKey: 0x10100010010",
                                 LOG_ERROR))
        << capture.Dump();
}

TEST_F(KivDecodeTest, StreamMarksLossyTextAndRecordsNotUploaded)
{
    ZeJsonRenderCache cache;
    KivDecode::StreamDecoder decoder(cache, nullptr);
    std::string error;
    ASSERT_TRUE(decoder.Open(m_fixtureDb, error)) << error;
    // In 61ff6200 the byte ff is replaced and the final 00 ends the text. In c3a92200 the first
    // two bytes are a valid "é" and the quote is merely escaped, so there is no "lossy" mark. The
    // record without fields gives {} for no bytes but an error for one byte. The literal is split
    // before "b" because a hex escape would otherwise swallow that letter as a digit.
    struct Case {
        std::string line;
        std::string out;
    } cases[] = {
        {R"({"key":"0x0000010400000002","hex":"61ff6200"})",
         "{\"key\":\"0x0000010400000002\",\"json\":{\"Text\":{\"s\":\"a\xEF\xBF\xBD" "b\"}},\"lossy\":true}"},
        {R"({"key":"0x0000010400000002","hex":"c3a92200"})",
         "{\"key\":\"0x0000010400000002\",\"json\":{\"Text\":{\"s\":\"\xC3\xA9\\\"\"}}}"},
        {R"({"key":"0x0000010400000001","hex":"01020304"})", R"({"key":"0x0000010400000001","json":null})"},
        {R"({"key":"0x0000010400000003","hex":""})", R"({"key":"0x0000010400000003","json":{}})"},
        {R"({"key":"0x0000010400000003","hex":"00"})", R"({"key":"0x0000010400000003","error":"cannot render the record"})"},
    };
    LogCapture capture;
    for (const Case &c : cases) {
        EXPECT_EQ(decoder.ProcessLine(c.line), c.out) << c.line;
    }
    // These two lines belong to the third and the fifth row: a record held back is logged as
    // information, a record without a structure as an error.
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, the msg does not need to be uploaded, msgKey: 0x10400000001",
                                 LOG_INFO));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, msgStruct is empty, msgKey: 0x10400000003", LOG_ERROR));
}

TEST_F(KivDecodeTest, StreamNeedsAnExistingDatabase)
{
    ZeJsonRenderCache cache;
    KivDecode::StreamDecoder decoder(cache, nullptr);
    std::string error;
    // Open itself checks the path, unlike the constructor of RecordDecoder, so a stream cannot
    // start on a missing database.
    EXPECT_FALSE(decoder.Open(m_dir.File("none.db"), error));
    EXPECT_EQ(error, "cannot read the database " + m_dir.File("none.db"));
    EXPECT_FALSE(decoder.Open(m_dir.File(""), error));
    EXPECT_EQ(error, "cannot read the database " + m_dir.File(""));
}

TEST(KivDecodeText, ParseHex)
{
    // Space, colon and hyphen may stand between bytes but not inside one: "1 2" fails at position
    // 1, while "12:34-56 78" gives four bytes. A tab is no separator. Positions count from 0 and
    // include separators. Separators are left out when digits are counted, so "12 3" has three and
    // is reported as odd.
    struct Case {
        std::string hex;
        bool ok;
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"", true, {}, ""},
        {"00ff7A", true, {0x00, 0xFF, 0x7A}, ""},
        {"abc", false, {}, "hex text has an odd number of digits"},
        {"0g", false, {}, "hex text holds a character that is not a hex digit at position 1"},
        {"0x12", false, {}, "hex text holds a character that is not a hex digit at position 1"},
        {"12 3", false, {}, "hex text has an odd number of digits"},
        {"1 2", false, {}, "hex text holds a character that is not a hex digit at position 1"},
        {"12:34-56 78", true, {0x12, 0x34, 0x56, 0x78}, ""},
        {"12\t34", false, {}, "hex text holds a character that is not a hex digit at position 2"},
        // Pairs first, then separated bytes or a fault further on.
        {"0102 03:04", true, {0x01, 0x02, 0x03, 0x04}, ""},
        {"0102z3", false, {}, "hex text holds a character that is not a hex digit at position 4"},
        {"01020", false, {}, "hex text has an odd number of digits"},
    };
    for (const Case &c : cases) {
        // The leftover 9 shows that the output is replaced, not appended to, and that it is empty
        // after a failure.
        std::vector<uint8_t> bytes = {9};
        std::string error;
        EXPECT_EQ(KivDecode::ParseHex(c.hex, bytes, error), c.ok) << c.hex;
        EXPECT_EQ(bytes, c.bytes) << c.hex;
        EXPECT_EQ(error, c.error) << c.hex;
    }
}

TEST(KivDecodeText, RepairUtf8ReplacesEveryBadSequence)
{
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // Replacement goes byte by byte, not once per broken sequence: the cut-off E2 82 gives two
    // marks and the surrogate ED A0 80 gives three. The row with a zero byte passes its length
    // explicitly, since the literal alone would end at that byte; a zero counts as valid text.
    struct Case {
        std::string in;
        std::string out;
        bool lossy;
    } cases[] = {
        {"plain", "plain", false},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false},
        {"a\xFF" "b", "a" + R + "b", true},
        {"\xC3", R, true},                          // cut short
        {"\xC0\xAF", R + R, true},                  // overlong
        {"\xED\xA0\x80", R + R + R, true},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R, true},  // above U+10FFFF
        {"\xE2\x82", R + R, true},
        {std::string("a\0b", 3), std::string("a\0b", 3), false},
    };
    for (const Case &c : cases) {
        // Starting from the opposite value proves that the function sets the flag in both
        // directions, not only when something was replaced.
        bool lossy = !c.lossy;
        EXPECT_EQ(KivDecode::RepairUtf8(c.in, lossy), c.out);
        EXPECT_EQ(lossy, c.lossy);
    }
}

// examples/README.md shows values, bytes and text for every sample record; they must stay true.
TEST_F(KivDecodeTest, SampleRecordsRenderAsTheExamplesShow)
{
    std::istringstream readme(DbToolsTest::ReadFile(KIV_EXAMPLES_DIR "/README.md"));
    std::string line;
    std::string key;
    std::string values;
    std::string hex;
    size_t checked = 0;
    KivDecode::RecordDecoder decoder(m_sampleDb, nullptr);
    // The loop remembers the latest key, values and hex lines, and the json line sets off the
    // check. In the README, json must therefore come last within each record's block.
    while (std::getline(readme, line)) {
        if (line.rfind("`0x", 0) == 0) {
            // Takes the text between the backquotes: for "`0x12`" the closing one is at index 5,
            // so four characters are copied from index 1.
            key = line.substr(1, line.find('`', 1) - 1);
        } else if (line.rfind("    values ", 0) == 0) {
            // Each of the three labels, with its indent and padding, is 11 characters long, so the
            // same offset serves for values, hex and json.
            values = line.substr(11);
        } else if (line.rfind("    hex    ", 0) == 0) {
            hex = line.substr(11);
        } else if (line.rfind("    json   ", 0) == 0) {
            uint64_t msgKey = 0;
            std::string error;
            ASSERT_TRUE(KivDbGen::ParseKeyArg(key, msgKey, error)) << key;
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(KivDbGen::PackRecordText(m_sample, msgKey, values, bytes, error)) << key << ": " << error;
            // The bytes are checked against the README as well as the text, so a change in packing
            // cannot hide behind a matching change in rendering.
            EXPECT_EQ(KivDbGen::BytesToHex(bytes), hex) << key;
            std::string text;
            ASSERT_EQ(decoder.Render(msgKey, bytes, text, error), RenderResult::TEXT) << key << ": " << error;
            EXPECT_EQ(text, line.substr(11)) << key;
            ++checked;
        }
    }
    // Without this count, a README whose layout no longer matched the prefixes above would pass
    // with nothing checked.
    EXPECT_EQ(checked, m_sample.Records().size());
}

// Every node kind the schema offers, through the driver's renderer, with counts from a bit-field member.
TEST(KivDecodeForms, EveryNodeKindRendersThroughTheDriversRenderer)
{
    // In "Mixed", "us" takes its count from "hi", a bit-field member declared after it, and "tail"
    // takes its count from "cnt". The bit-field word is filled exactly: 5 bits of padding, 7 for
    // "lo" and 20 for "hi" make 32. The first key has its top bit set, so it would be negative as
    // a signed 64-bit number.
    const char *const schemaText = R"({
  "structs": [
    {"name": "Inner", "fields": [{"name": "x", "type": "INT8"}, {"pad": 2}]},
    {"name": "Outer", "fields": [{"name": "in", "type": "Inner", "dims": [2, 2]}, {"name": "w", "type": "UINT64"}]}
  ],
  "records": [
    {"key": "0x8000000000000001", "type": "Outer", "cache": true},
    {"key": "0x0000000500020007", "name": "Mixed", "filter": 2, "fields": [
      {"name": "cnt", "type": "INT16"},
      {"name": "o", "type": "Outer", "alias": true, "filter": 1},
      {"name": "us", "union": [{"name": "p", "type": "pointer"}, {"name": "q", "type": "boolean"}], "dims": [3], "ctrl": "hi"},
      {"bitfield": "UINT32", "filter": 4, "members": [{"pad": 5}, {"name": "lo", "bits": 7, "filter": 0},
                                                      {"name": "hi", "bits": 20, "type": "INT32", "alias": true}]},
      {"name": "deep", "struct": [{"name": "s", "struct": [{"name": "t", "type": "char", "dims": [1, 2, 3]}]}]},
      {"name": "tail", "type": "UINT32", "dims": [2], "ctrl": "cnt"},
      {"pad": 1}
    ]}
  ]
})";
    TempDir dir;
    KivDbGen::MsgSchema schema;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaText(schemaText, schema, error)) << error;
    ASSERT_TRUE(KivDbGen::WriteDatabase(schema, dir.File("forms.db"), error)) << error;
    // The first row shows the 2 by 2 array flattened to four entries and the largest 64-bit value,
    // 2^64 - 1. In the second, "hi" 2 keeps two of three unions, whose members read the same
    // storage (true shows as p 1), "cnt" 1 keeps one "tail" entry, and "lo" is left out by its
    // filter 0. In the third, a count of -1 yields one entry. In the fourth, values not given are
    // packed as zero, so both counted lists are empty.
    struct Case {
        uint64_t key;
        const char *values;
        const char *text;
    } cases[] = {
        {0x8000000000000001ULL, R"({"in":[[{"x":-1},{"x":2}],[{"x":3},{"x":-4}]],"w":"0xffffffffffffffff"})",
         R"({"Outer":{"in":[{"x":-1},{"x":2},{"x":3},{"x":-4}],"w":18446744073709551615}})"},
        {0x0000000500020007ULL,
         R"({"cnt":1,"o":{"in":[{"x":1},{"x":2},{"x":3},{"x":4}],"w":5},"us":[{"p":7},{"q":true},{"p":9}],"lo":127,)"
         R"("hi":2,"deep":{"s":{"t":"abcdef"}},"tail":[10,11]})",
         R"({"Mixed":{"cnt":1,"o":{"Inner":[{"x":1},{"x":2},{"x":3},{"x":4}],"w":5},"us":[{"p":7,"q":7},{"p":1,"q":1}],)"
         R"("hi":2,"deep":{"s":{"t":"abcdef"}},"tail":[10]}})"},
        {0x0000000500020007ULL, R"({"cnt":-1,"hi":-1,"us":[{"p":7},{"q":true},{"p":9}],"tail":[10,11]})",
         R"({"Mixed":{"cnt":-1,"o":{"Inner":[{"x":0},{"x":0},{"x":0},{"x":0}],"w":0},"us":[{"p":7,"q":7}],"hi":-1,)"
         R"("deep":{"s":{"t":""}},"tail":[10]}})"},
        {0x0000000500020007ULL, R"({"tail":[10,11]})",
         R"({"Mixed":{"cnt":0,"o":{"Inner":[{"x":0},{"x":0},{"x":0},{"x":0}],"w":0},"us":[],"hi":0,)"
         R"("deep":{"s":{"t":""}},"tail":[]}})"},
    };
    // One decoder renders both types, and "Mixed" three times over, so a result must not depend on
    // what was rendered before.
    KivDecode::RecordDecoder decoder(dir.File("forms.db"), nullptr);
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(KivDbGen::PackRecordText(schema, c.key, c.values, bytes, error)) << c.values << ": " << error;
        std::string text;
        ASSERT_EQ(decoder.Render(c.key, bytes, text, error), RenderResult::TEXT) << c.values << ": " << error;
        EXPECT_EQ(text, c.text) << c.values;
    }
    bool cache = false;
    ASSERT_TRUE(decoder.CacheFlag(0x8000000000000001ULL, cache, error)) << error;
    EXPECT_TRUE(cache);
}

TEST(KivDecodeJsonCheck, AcceptsJsonAndRefusesWhatIsNot)
{
    // A single value of any kind counts as JSON, with blanks around it allowed, but anything after
    // it is refused, be it a stray brace or a second object. Numbers follow the JSON grammar: -0
    // is accepted, 01 is not.
    struct Case {
        const char *text;
        bool json;
    } cases[] = {
        {R"({"REC":{"a":-5,"b":[1,2,3],"s":"a\"b\/\u00e9","e":[],"o":{}}})", true},
        {R"( [1, -0, 2.5e-3, true, false, null, "x"] )", true},
        {"{}", true},
        {R"("x")", true},
        {"", false},
        {"{", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({"a":1}})", false},
        {R"({"a":[1,2})", false},
        {R"({"n"ame":1})", false},          // a name the renderer wrote without escaping
        {"{\"a\":\"x\ty\"}", false},        // a raw control character
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":01})", false},
        {R"({"a":tru})", false},
        {R"({"a":1} {"b":2})", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KivDecode::IsJsonText(c.text), c.json) << c.text;
    }
}

TEST(KivDecodeJsonCheck, SplitsOnlyThePlainLineForm)
{
    // Plain means exactly this shape: "key" then "hex", both strings, no blanks, no escapes, no
    // other members. A line that is not plain is not necessarily wrong: a numeric key is turned
    // down here, yet ProcessLine answers it.
    struct Case {
        std::string line;
        bool plain;
        std::string key;
        std::string hex;
    } cases[] = {
        {R"({"key":"0x0000010100000001","hex":"0a0b"})", true, "0x0000010100000001", "0a0b"},
        {R"({"key":"1","hex":""})", true, "1", ""},
        {R"({"key": "1","hex":""})", false, "", ""},
        {R"({"hex":"00","key":"1"})", false, "", ""},
        {R"({"key":"a\"b","hex":"00"})", false, "", ""},
        {R"({"key":"1","hex":"00"} )", false, "", ""},
        {R"({"key":"1","hex":"00","x":1})", false, "", ""},
        {R"({"key":5,"hex":"00"})", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string key;
        std::string hex;
        EXPECT_EQ(KivDecode::SplitPlainLine(c.line, key, hex), c.plain) << c.line;
        // The two outputs are compared only after success; what they hold after a refusal is left
        // open.
        if (c.plain) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(hex, c.hex);
        }
    }
}

namespace {
// The answer to this record is short and fixed, so the loop tests can concentrate on reading,
// writing and ending.
const char *const HIDDEN_LINE = "{\"key\":\"0x0000010400000001\",\"hex\":\"01020304\"}";
const char *const HIDDEN_ANSWER = "{\"key\":\"0x0000010400000001\",\"json\":null}";

// The stream loop between two pipes: the test writes m_in[1] and reads m_out[0].
class KivDecodeStreamLoop : public KivDecodeTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, as it writes the database that Open needs.
        KivDecodeTest::SetUp();
        std::string error;
        ASSERT_TRUE(m_decoder.Open(m_fixtureDb, error)) << error;
        ASSERT_EQ(pipe(m_in), 0);
        ASSERT_EQ(pipe(m_out), 0);
    }
    void TearDown() override
    {
        // Closing the write end comes first: it gives the loop its end of input, without which
        // join could wait for ever. The ends the loop uses are closed only after the join. The
        // join itself is needed because destroying a joinable std::thread terminates the program.
        CloseEnd(m_in[1]);
        if (m_pump.joinable()) {
            m_pump.join();
        }
        for (int *fd : {&m_in[0], &m_out[0], &m_out[1]}) {
            CloseEnd(*fd);
        }
    }
    static void CloseEnd(int &fd)
    {
        if (fd >= 0) {
            close(fd);
            // Marking the end as closed makes a second call harmless; otherwise it might close an
            // unrelated descriptor that had been given the same number.
            fd = -1;
        }
    }
    void StartPump()
    {
        // The thread writes m_ok and m_error, so a test may read them only after joining m_pump.
        m_pump = std::thread([this] { m_ok = KivDecode::PumpStream(m_in[0], m_out[1], m_decoder, m_error); });
    }
    // Writes all of input and ends it, and reads every answer, while the loop runs here.
    std::string RunAll(const std::string &input)
    {
        // Writing and reading need threads of their own because a pipe holds only a limited
        // amount: with megabytes of input, a single thread would block on one pipe while the loop
        // waited on the other.
        std::thread writer([this, &input] {
            for (size_t at = 0; at < input.size();) {
                // A write may accept only part of the data, so the position advances by what was
                // really taken.
                ssize_t put = write(m_in[1], input.data() + at, input.size() - at);
                if (put <= 0) {
                    break;
                }
                at += static_cast<size_t>(put);
            }
            // This is the end of input that lets PumpStream return.
            CloseEnd(m_in[1]);
        });
        std::string out;
        std::thread reader([this, &out] {
            char buf[4096];
            for (ssize_t n; (n = read(m_out[0], buf, sizeof(buf))) > 0;) {
                out.append(buf, static_cast<size_t>(n));
            }
        });
        m_ok = KivDecode::PumpStream(m_in[0], m_out[1], m_decoder, m_error);
        // The reader stops when the last write end is closed, so this has to come before its join.
        // Both joins have to come before out is returned, because the reader is still filling it.
        CloseEnd(m_out[1]);
        writer.join();
        reader.join();
        return out;
    }

    ZeJsonRenderCache m_cache;
    // The decoder is built from m_cache, which must therefore stay declared before it.
    KivDecode::StreamDecoder m_decoder {m_cache, nullptr};
    // The value -1 marks an end that is not open, so TearDown also works when SetUp stopped before
    // the pipes were made.
    int m_in[2] = {-1, -1};
    int m_out[2] = {-1, -1};
    std::thread m_pump;
    bool m_ok = false;
    std::string m_error;
};
} // namespace

// Five lines go in and four answers come out, since the empty line gets none. The line break does
// not count towards the limit: the first line has exactly MAX_STREAM_LINE characters and fails
// only as JSON, the second is one longer and fails for its length.
TEST_F(KivDecodeStreamLoop, SkipsOverlongLinesAndTakesALastLineWithoutBreak)
{
    // A line of exactly the limit is still read; one byte more is refused without being kept.
    std::string input = std::string(KivDecode::MAX_STREAM_LINE, 'x') + "\n" +
                        std::string(KivDecode::MAX_STREAM_LINE + 1, 'x') + "\n\n" + HIDDEN_LINE + "\n" + HIDDEN_LINE;
    std::string out = RunAll(input);
    EXPECT_TRUE(m_ok) << m_error;
    EXPECT_EQ(out, std::string(R"({"key":null,"error":"line is not a JSON object"})" "\n"
                               R"({"key":null,"error":"line longer than 4 MiB"})" "\n") +
                       HIDDEN_ANSWER + "\n" + HIDDEN_ANSWER + "\n");
}

TEST_F(KivDecodeStreamLoop, AnswersALineBeforeTheNextArrives)
{
    StartPump();
    const std::string line = std::string(HIDDEN_LINE) + "\n";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(write(m_in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        pollfd p {m_out[0], POLLIN, 0};
        // The input stays open during the wait, so a loop that held its answers back until the end
        // of input would run into the 5 second limit and poll would return 0.
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no answer while the peer waits, round " << round;
        char buf[256];
        // A single read is expected to bring the whole answer together with its line break.
        ssize_t got = read(m_out[0], buf, sizeof(buf));
        ASSERT_GT(got, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), std::string(HIDDEN_ANSWER) + "\n");
    }
    CloseEnd(m_in[1]);
    // Joining first makes sure m_ok and m_error are final before they are read.
    m_pump.join();
    EXPECT_TRUE(m_ok) << m_error;
}

TEST_F(KivDecodeStreamLoop, ReportsAnOutputThatCannotBeWritten)
{
    CloseEnd(m_out[0]);
    // With the read end closed, a write raises SIGPIPE, which by default kills the test process.
    // Ignored, it lets the write fail with EPIPE, and that is the "Broken pipe" in the expected
    // message.
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    const std::string line = std::string(HIDDEN_LINE) + "\n";
    ASSERT_EQ(write(m_in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The loop runs in this thread, so the line has to be in the pipe and the input ended
    // beforehand; nobody could do either once PumpStream is waiting.
    CloseEnd(m_in[1]);
    EXPECT_FALSE(KivDecode::PumpStream(m_in[0], m_out[1], m_decoder, m_error));
    EXPECT_EQ(m_error, "cannot write the answers: Broken pipe");
    signal(SIGPIPE, old);
}
