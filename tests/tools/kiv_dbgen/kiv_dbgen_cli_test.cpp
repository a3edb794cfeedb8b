/* The kiv_dbgen command line: build, dump, pack, list, and its answers to bad input. */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/dbtools_test_util.h"

using DbToolsTest::RunTool;
using DbToolsTest::TempDir;

namespace {
// KIV_DBGEN_BIN and KIV_EXAMPLES_DIR come from the build. The second must be a plain string
// literal, because it is joined to "/messages.json" by literal concatenation.
const std::string DBGEN = KIV_DBGEN_BIN;
const std::string SAMPLE = KIV_EXAMPLES_DIR "/messages.json";
} // namespace

// Both sides are parsed before they are compared, so white space and the order of object members
// do not matter, while the order of records and fields in their lists does.
TEST(KivDbGenCli, BuildThenDumpGivesTheSampleSchemaBack)
{
    TempDir dir;
    std::string db = dir.File("chr_msg.db");
    auto built = RunTool({DBGEN, SAMPLE, "-o", db});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "");
    auto dumped = RunTool({DBGEN, "--dump", db});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(nlohmann::json::parse(dumped.out), nlohmann::json::parse(DbToolsTest::ReadFile(SAMPLE)));
}

TEST(KivDbGenCli, PackListAndCheck)
{
    // Values are packed little-endian at their field offsets: cause 258 is 0x0102 and gives 02 01,
    // rat and retry give 03 and 01, durationMs 1000 is 0x3e8 and gives e8 03 00 00, and cellId,
    // given as hex text, gives 10 00 00 00.
    auto packed = RunTool({DBGEN, SAMPLE, "--pack", "0x0000010100010010", "--values",
                       R"({"cause": 258, "rat": 3, "retry": 1, "durationMs": 1000, "cellId": "0x10"})"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, "02010301e803000010000000\n");

    TempDir dir;
    DbToolsTest::WriteFile(dir.File("values.json"), R"({"counters": [1, 2]})");
    // A leading "@" makes --values read its JSON from a file. Two of the four counters are given,
    // so the last eight bytes of the record stay zero.
    auto fromFile = RunTool({DBGEN, SAMPLE, "--pack", "0x0000010300000040", "--values", "@" + dir.File("values.json")});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, "01000000020000000000000000000000\n");

    auto list = RunTool({DBGEN, SAMPLE, "--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The first line takes 26 characters with its line break, so 50 characters end just after
    // "Radio" in the second. Changing either of the sample's first two records means working out
    // this length again.
    EXPECT_EQ(list.out.substr(0, 50), "0x0000010100000001 REC 59\n0x0000010100000002 Radio");

    auto check = RunTool({DBGEN, SAMPLE, "--check"});
    EXPECT_EQ(check.status, 0);
    // The summary starts with the schema path exactly as it was passed. Both counts belong to
    // messages.json, so adding a record or structure to the sample changes this text.
    EXPECT_EQ(check.out, SAMPLE + ": 11 records, 3 structures\n");
}

TEST(KivDbGenCli, BadInputEndsNonZeroWithOneClearLine)
{
    TempDir dir;
    // The two schemas fail at different stages: broken.json stops in the middle of a list and does
    // not parse, while bad.json is valid JSON whose field has no "type", "struct" or "union".
    DbToolsTest::WriteFile(dir.File("broken.json"), R"({"records": [)");
    DbToolsTest::WriteFile(dir.File("bad.json"), R"({"records": [{"key": "0x1", "name": "R", "fields": [{"name": "a"}]}]})");
    DbToolsTest::WriteFile(dir.File("text.db"), "not a database at all, only a line of text for the header..");
    // One run of the tool with the full text expected on stderr. Paths under dir appear in that
    // text, so the table is built after the directory exists.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{DBGEN}, "kiv_dbgen: give a schema file (or --dump DB); see --help\n"},
        {{DBGEN, SAMPLE}, "kiv_dbgen: give exactly one of -o OUT.db, --pack KEY, --check or --list\n"},
        {{DBGEN, SAMPLE, "-o", dir.File("x.db"), "--list"},
         "kiv_dbgen: give exactly one of -o OUT.db, --pack KEY, --check or --list\n"},
        {{DBGEN, "--dump", dir.File("text.db"), SAMPLE}, "kiv_dbgen: --dump and --dump-raw take a database and nothing else\n"},
        {{DBGEN, dir.File("none.json"), "--check"}, "kiv_dbgen: cannot read " + dir.File("none.json") + "\n"},
        {{DBGEN, dir.File("broken.json"), "--check"},
         "kiv_dbgen: " + dir.File("broken.json") + ": the schema is not valid JSON\n"},
        {{DBGEN, dir.File("bad.json"), "-o", dir.File("x.db")},
         "kiv_dbgen: " + dir.File("bad.json") +
             ": records[0] (0x0000000000000001).fields[0] (a): give exactly one of \"type\", \"struct\" or \"union\"\n"},
        {{DBGEN, "--dump", dir.File("text.db")},
         "kiv_dbgen: " + dir.File("text.db") + ": not a message database\n"},
        {{DBGEN, SAMPLE, "--pack", "0xg"}, "kiv_dbgen: message key: key \"0xg\" is not a number\n"},
        {{DBGEN, SAMPLE, "--pack", "0x1"}, "kiv_dbgen: no record with key 0x0000000000000001 in the schema\n"},
        {{DBGEN, SAMPLE, "--pack", "0x0000010300000040", "--values", "@" + dir.File("none.json")},
         "kiv_dbgen: cannot read " + dir.File("none.json") + "\n"},
        {{DBGEN, SAMPLE, "--pack", "0x0000010300000040", "--values", R"({"counters": [1, 2, 3, 4, 5]})"},
         "kiv_dbgen: SlowCounters.counters: 5 elements, room for 4\n"},
    };
    // Errors go to stderr and stdout stays empty, so a script that captures the output cannot take
    // a message for a result.
    for (const Case &c : cases) {
        auto result = RunTool(c.args);
        EXPECT_EQ(result.status, 1) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "") << c.err;
    }
    // Two of the cases name x.db as their output, one with a conflicting --list and one with a bad
    // schema. Neither may leave a file behind.
    EXPECT_NE(access(dir.File("x.db").c_str(), F_OK), 0);
}

// With filter 1 on the record, fields a and b take the name of their type as key, so both become
// "E". That is a warning on stderr, and the exit status stays 0.
TEST(KivDbGenCli, AmbiguousKeysAreWarnedAboutButBuilt)
{
    TempDir dir;
    DbToolsTest::WriteFile(dir.File("s.json"), R"({"structs": [{"name": "E", "fields": [{"name": "c", "type": "UINT8"}]}],
        "records": [{"key": 1, "name": "R", "filter": 1, "fields": [{"name": "a", "type": "E"}, {"name": "b", "type": "E"}]}]})");
    auto result = RunTool({DBGEN, dir.File("s.json"), "-o", dir.File("s.db")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "kiv_dbgen: warning: record 0x0000000000000001: fields \"a\" and \"b\" both render as key \"E\"\n");
    EXPECT_EQ(access(dir.File("s.db").c_str(), F_OK), 0);
}

TEST(KivDbGenCli, HelpAndUnknownOptions)
{
    auto help = RunTool({DBGEN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("kiv_dbgen SCHEMA.json -o OUT.db"), std::string::npos);
    // The checks are loose here: a non-zero status and the option's name somewhere in the message,
    // with no fixed wording or exact status as in the bad input cases.
    auto unknown = RunTool({DBGEN, "--frobnicate"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find("--frobnicate"), std::string::npos) << unknown.err;
}
