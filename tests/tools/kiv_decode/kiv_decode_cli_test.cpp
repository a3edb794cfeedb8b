/* The kiv_decode command line on databases built by kiv_dbgen_lib. */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/dbtools_test_util.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

using DbToolsTest::RunTool;
using DbToolsTest::TempDir;

namespace {

const std::string DECODE = KIV_DECODE_BIN;
// The counts decide what is rendered: "n" is 2, so only the first two of the four "arr" entries
// come out, and "m" is 0, so "e" becomes an empty list although four values are packed. If a count
// were ignored, the surplus values would show up in the text.
const char *const WORKED_VALUES = R"({"a": -5, "b": [1, 2, 3], "s": "ab", "st": {"x": 1, "y": 2}, "n": 2,
  "arr": [{"v": 1}, {"v": 2}, {"v": 7}, {"v": 7}], "m": 0, "e": [1, 1, 1, 1]})";
const std::string WORKED_TEXT =
    R"({"REC":{"a":-5,"b":[1,2,3],"s":"ab","st":{"x":1,"y":2},"n":2,"arr":[{"v":1},{"v":2}],"m":0,"e":[]}})";
const std::string WORKED_KEY = "0x0000010100000001";

// SetUp extends the sample schema with two records, writes it out as a database and packs the
// worked record, so each test starts from the same database and the same bytes, held both as hex
// text and in worked.bin.
class KivDecodeCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        std::string schemaText = DbToolsTest::ReadFile(KIV_EXAMPLES_DIR "/messages.json");
        // One record of the sample that is never uploaded, to see the tool stay silent.
        nlohmann::json doc = nlohmann::json::parse(schemaText);
        // Filter 0 is what keeps this record silent. It is one byte long, so the tests pass a
        // single byte, "07" or "05", for it.
        doc["records"].push_back({{"key", "0x0000010400000001"}, {"name", "Hidden"}, {"filter", 0},
                                  {"fields", {{{"name", "x"}, {"type", "UINT8"}}}}});
        // A two-character text field lets the stream test place a byte that is not valid UTF-8
        // inside a string.
        doc["records"].push_back({{"key", "0x0000010400000002"}, {"name", "Text"},
                                  {"fields", {{{"name", "s"}, {"type", "char"}, {"dims", {2}}}}}});
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs
        // against a database that was not written.
        ASSERT_TRUE(KivDbGen::LoadSchemaText(doc.dump(), m_schema, error)) << error;
        ASSERT_TRUE(KivDbGen::WriteDatabase(m_schema, m_db, error)) << error;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(KivDbGen::PackRecordText(m_schema, 0x0000010100000001ULL, WORKED_VALUES, bytes, error)) << error;
        m_workedHex = KivDbGen::BytesToHex(bytes);
        // Building the string from an iterator pair keeps the zero bytes within the record; a
        // plain char pointer would end at the first one.
        DbToolsTest::WriteFile(m_dir.File("worked.bin"), std::string(bytes.begin(), bytes.end()));
    }

    TempDir m_dir;
    // The initialiser uses m_dir, so m_dir must stay declared above it: members are initialised in
    // order of declaration.
    std::string m_db = m_dir.File("chr_msg.db");
    KivDbGen::MsgSchema m_schema;
    std::string m_workedHex;
};

} // namespace

TEST_F(KivDecodeCli, WorkedExampleFromHexAndFromFile)
{
    auto hex = RunTool({DECODE, "--db", m_db, "--key", WORKED_KEY, "--hex", m_workedHex});
    EXPECT_EQ(hex.status, 0) << hex.err;
    EXPECT_EQ(hex.out, WORKED_TEXT + "\n");
    EXPECT_EQ(hex.err, "");
    auto file = RunTool({DECODE, "--db", m_db, "--key", WORKED_KEY, "--file", m_dir.File("worked.bin")});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, WORKED_TEXT + "\n");
}

TEST_F(KivDecodeCli, FilterCacheFlagAndSilentRecords)
{
    // The last row is the record that is not uploaded: the tool succeeds and prints nothing at
    // all, not even a line break.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--key", WORKED_KEY, "--filter"}, "2\n"},
        {{"--key", "0x0000010200010030", "--cache-flag"}, "true\n"},
        {{"--key", WORKED_KEY, "--cache-flag"}, "false\n"},
        {{"--key", "0x0000010400000001", "--hex", "07"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {DECODE, "--db", m_db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = RunTool(args);
        EXPECT_EQ(result.status, 0) << c.args[1] << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.args[1];
        EXPECT_EQ(result.err, "") << c.args[1];
    }
}

TEST_F(KivDecodeCli, StreamWritesOneLinePerRecordAndKeepsGoing)
{
    // The six lines are, in order: a good record, a record of 2 bytes where 12 are needed, broken
    // JSON, text with a bad byte, a silent record, and a good record without a final line break.
    // The last one decodes little-endian: 0100 is cause 1, 02 is rat, 03 is retry, 0a000000 is
    // durationMs 10 and 05000000 is cellId 5, which makes 12 bytes.
    std::string input = "{\"key\":\"" + WORKED_KEY + "\",\"hex\":\"" + m_workedHex + "\"}\n"
                        "{\"key\":\"0x0000010100010010\",\"hex\":\"0102\"}\n"
                        "{broken\n"
                        "{\"key\":\"0x0000010400000002\",\"hex\":\"41fe\"}\n"
                        "{\"key\":\"0x0000010400000001\",\"hex\":\"05\"}\n"
                        "{\"key\":\"0x0000010100010010\",\"hex\":\"010002030a00000005000000\"}";
    auto result = RunTool({DECODE, "--db", m_db, "--stream"}, input);
    // Refused lines do not change the exit status; their errors travel in the answers on stdout,
    // and stderr stays empty.
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < result.out.size()) {
        size_t end = result.out.find('\n', pos);
        // This must be a fatal check: with end at npos, end + 1 wraps round to 0 and the loop
        // would start over for ever.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(result.out.substr(pos, end - pos));
        pos = end + 1;
    }
    // Fatal as well, because the checks below index lines[0] to lines[5].
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0], "{\"key\":\"" + WORKED_KEY + "\",\"json\":" + WORKED_TEXT + "}");
    // The reason in the user's terms (the decoder's own log line shows with -v).
    EXPECT_EQ(lines[1], "{\"key\":\"0x0000010100010010\",\"error\":\"cannot render the record: the record has 2 bytes, "
                        "its type needs 12\"}");
    EXPECT_EQ(lines[2], R"({"key":null,"error":"line is not a JSON object"})");
    // 0x41 is "A"; 0xfe can never occur in UTF-8, so it becomes U+FFFD (EF BF BD) and the answer
    // is marked lossy.
    EXPECT_EQ(lines[3], "{\"key\":\"0x0000010400000002\",\"json\":{\"Text\":{\"s\":\"A\xEF\xBF\xBD\"}},\"lossy\":true}");
    // A single lookup prints nothing for this record, but the stream answers with null, so that
    // answers still pair up with input lines one to one.
    EXPECT_EQ(lines[4], R"({"key":"0x0000010400000001","json":null})");
    EXPECT_EQ(lines[5],
              R"({"key":"0x0000010100010010","json":{"LinkFailure":{"cause":1,"rat":2,"retry":3,"durationMs":10,"cellId":5}}})");
    EXPECT_EQ(result.err, "");
}

TEST_F(KivDecodeCli, DeeplyNestedKeyIsRefusedAndTheStreamGoesOn)
{
    // A key of 20,000 nested lists once overflowed the stack while it was echoed.
    std::string input = "{\"key\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"hex\":\"00\"}\n" +
                        "{\"key\":\"0x0000010400000001\",\"hex\":\"05\"}\n";
    auto result = RunTool({DECODE, "--db", m_db, "--stream"}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    // The nested key is answered as null instead of being echoed, and the good line after it still
    // gets its answer.
    EXPECT_EQ(result.out, "{\"key\":null,\"error\":\"\\\"key\\\" must be a message key: a number (65537) or its "
                          "text (\\\"0x0000010100000001\\\")\"}\n"
                          "{\"key\":\"0x0000010400000001\",\"json\":null}\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(KivDecodeCli, BadArgumentsEndNonZeroWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::string err; // exact, or the start of it when it ends with the log's "[function:line]"
    } cases[] = {
        {{"--db", m_db}, "kiv_decode: give --key and exactly one of --hex, --file, --filter, --cache-flag (or --stream); see --help\n"},
        {{"--db", m_db, "--key", WORKED_KEY}, "kiv_decode: give --key and exactly one of --hex, --file, --filter, --cache-flag (or --stream); see --help\n"},
        {{"--db", m_db, "--key", WORKED_KEY, "--hex", "00", "--filter"}, "kiv_decode: give --key and exactly one of --hex, --file, --filter, --cache-flag (or --stream); see --help\n"},
        {{"--db", m_db, "--stream", "--key", WORKED_KEY}, "kiv_decode: --stream reads keys and records from stdin; give only --db\n"},
        {{"--db", m_db, "--key", "0xq1", "--filter"}, "kiv_decode: message key: key \"0xq1\" is not a number\n"},
        {{"--db", m_db, "--key", WORKED_KEY, "--hex", "123"}, "kiv_decode: hex text has an odd number of digits\n"},
        {{"--db", m_db, "--key", WORKED_KEY, "--file", m_dir.File("none.bin")}, "kiv_decode: cannot read " + m_dir.File("none.bin") + "\n"},
        {{"--db", m_db, "--key", WORKED_KEY, "--file", m_dir.File("")}, "kiv_decode: cannot read " + m_dir.File("") + "\n"},
        {{"--db", m_dir.File("none.db"), "--key", WORKED_KEY, "--filter"}, "kiv_decode: cannot read the database " + m_dir.File("none.db") + "\n"},
        {{"--db", m_db, "--key", WORKED_KEY, "--hex", "00"},
         "kiv_decode: cannot render record 0x0000010100000001: the record has 1 bytes, its type needs 59\n"},
        {{"--db", m_db, "--key", "0x77", "--filter"}, "kiv_decode: no record type 0x0000000000000077 in the database\n"},
        {{"--db", m_db, "--key", "0x77", "--hex", "00"}, "kiv_decode: no record type 0x0000000000000077 in the database\n"},
        {{"--db", m_dir.File("worked.bin"), "--key", "0x77", "--filter"},
         "kiv_decode: not a message database: " + m_dir.File("worked.bin") + "\n"},
    };
    for (const Case &c : cases) {
        // Only the program name is common to the rows; each brings its own --db, since some of
        // them test the database path itself.
        std::vector<std::string> args = {DECODE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = RunTool(args);
        EXPECT_EQ(result.status, 1) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        if (c.err.back() == '[') {
            EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
        } else {
            EXPECT_EQ(result.err, c.err);
        }
    }
    // Asking for a missing database must not leave a new file behind, which SQLite can do when it
    // opens a path that does not exist.
    EXPECT_NE(access(m_dir.File("none.db").c_str(), F_OK), 0);
}

TEST_F(KivDecodeCli, HelpAndMissingDatabaseOption)
{
    // Help must work without --db, although the option is otherwise required.
    auto help = RunTool({DECODE, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("kiv_decode --db DB --stream"), std::string::npos);
    auto noDb = RunTool({DECODE, "--key", WORKED_KEY, "--filter"});
    // Only a nonzero status and part of the message are checked here, not the exact status 1 and
    // full text that the table above demands.
    EXPECT_NE(noDb.status, 0);
    EXPECT_NE(noDb.err.find("--db is required"), std::string::npos) << noDb.err;
}
