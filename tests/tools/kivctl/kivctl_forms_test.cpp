// kivctl's final answers per request, its human form, and its option errors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "kivctl_answers.h"
#include "kivctl_options.h"
#include "kivctl_pretty.h"
#include "kivctl_requests.h"
#include "v1_0/kiv_client_msg.h"

using namespace Kivctl;

namespace {
// Answers have the same 12-byte head as requests, so the request builder serves for both
// directions.
std::vector<uint8_t> Msg(uint16_t msgId, std::vector<uint8_t> payload)
{
    return BuildRequest(msgId, payload);
}

// Puts the 8-byte kit flag, printed as 0102030405060708, in front of a message's own fields.
std::vector<uint8_t> Kit(std::vector<uint8_t> tail)
{
    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint8_t b : tail) {
        out.push_back(b);
    }
    return out;
}

TEST(KivctlAnswers, FinalAnswerPerRequest)
{
    struct Case {
        const char *name;
        uint16_t request;
        std::vector<uint8_t> answer;
        bool final;
    };
    // The result is a little-endian 32-bit number behind the kit flag: 0 for success, 2 for a
    // timeout.
    const std::vector<uint8_t> ok = Kit({0, 0, 0, 0});
    const std::vector<uint8_t> timeout = Kit({2, 0, 0, 0});
    // For a query (0x1003) a result of 0 does not end the wait, since 0x1005 with the data is
    // still to come; any other result tried here ends it. A setting ends with the answer id that
    // belongs to it, 0x1008 for 0x1007 and 0x1010 for 0x1009, or with a timeout in 0x1004. A
    // result too short to hold its code is not final. 0xFFFF ends a request that kivctl knows, but
    // not 0x1002, which it does not.
    const Case cases[] = {
        {"version_answer", 0x1000, Msg(0x1000, Kit({1, 0, 0, 0, 0, 0, 1, 0})), true},
        {"version_not_result", 0x1000, Msg(0x1004, timeout), false},
        {"query_result_ok_goes_on", 0x1003, Msg(0x1004, ok), false},
        {"query_result_timeout_ends", 0x1003, Msg(0x1004, timeout), true},
        {"query_result_failed_ends", 0x1003, Msg(0x1004, Kit({1, 0, 0, 0})), true},
        {"query_short_result_goes_on", 0x1003, Msg(0x1004, {1, 2}), false},
        {"query_data_ends", 0x1003, Msg(0x1005, Kit({})), true},
        {"query_indication_goes_on", 0x1003, Msg(0x1006, Kit({})), false},
        {"query_ex_data_ends", 0x1013, Msg(0x1005, Kit({})), true},
        {"setting_answer", 0x1007, Msg(0x1008, ok), true},
        {"setting_other_answer", 0x1007, Msg(0x1010, ok), false},
        {"setting_timeout", 0x1007, Msg(0x1004, timeout), true},
        {"priority_answer", 0x1009, Msg(0x1010, ok), true},
        {"setting_ex_timeout", 0x1011, Msg(0x1004, timeout), true},
        {"scene_result", 0x1023, Msg(0x1025, Kit({})), true},
        {"scene_failure", 0x1023, Msg(0x1024, Kit({7, 0, 2, 0, 3, 0, 0, 0})), true},
        {"scene_broadcast_goes_on", 0x1023, Msg(0x1026, Kit({})), false},
        {"config_answer", 0x1027, Msg(0x1028, Kit({2, 0, 0, 0, 0, 0, 0, 0})), true},
        {"config_timeout", 0x1027, Msg(0x1024, Kit({0, 0, 0, 0, 2, 0, 0, 0})), true},
        {"unknown_request_answer", 0x1003, Msg(0xFFFF, ok), true},
        {"request_kivctl_does_not_know", 0x1002, Msg(0xFFFF, ok), false},
        {"empty_message", 0x1000, {}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsFinalAnswer(c.request, c.answer), c.final) << c.name;
    }
    // 0x1006 is an indication that arrives unasked, so it has no final answer of its own.
    EXPECT_FALSE(KnowsFinalAnswers(0x1006));
    EXPECT_TRUE(KnowsFinalAnswers(0x1027));
}

TEST(KivctlPretty, Forms)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        uint32_t msgLen;
        const char *expected;
    };
    std::string json = R"({"REC":{"a":1}})";
    // The head stays zero apart from the fields set below, which is why the expected text shows a
    // kit flag of zeros.
    std::vector<uint8_t> group(ZeKivService::ZE_GROUP_HEAD_LEN, 0);
    // Low bytes of little-endian fields: scene at 8, modem at 10, message total at 12.
    group[8] = 7;
    group[10] = 2;
    group[12] = 4;
    // Only the low byte of the length is written, which is enough for the 15 bytes of this JSON; a
    // text over 255 bytes would need the other bytes too.
    group[ZeKivService::ZE_GROUP_JSON_LEN_OFFSET] = static_cast<uint8_t>(json.size());
    for (char ch : json) {
        group.push_back(static_cast<uint8_t>(ch));
    }
    // The printed length is the msgLen passed in and is not worked out from the data:
    // scene_json_indented says 35, a 20-byte head plus 15 bytes of JSON, though Msg puts 12 more
    // bytes in front. In the version case the bytes 0, 0, 1, 0 read as 0x00010000, hence 1.65536.
    // Raw bytes are shown 16 to a row, so the 18 bytes of amc_rows give one full row and one of 2.
    const Case cases[] = {
        {"version", Msg(0x1000, Kit({1, 0, 0, 0, 0, 0, 1, 0})), 28,
         "0x1000 version  [ctrl, length 28, kit 0102030405060708]\n  service version 1.65536"},
        {"result_timeout", Msg(0x1004, Kit({2, 0, 0, 0})), 24,
         "0x1004 result  [ctrl, length 24, kit 0102030405060708]\n  result: timeout (2)"},
        {"result_unknown_code", Msg(0x1008, Kit({9, 0, 0, 0})), 24,
         "0x1008 setting result  [ctrl, length 24, kit 0102030405060708]\n  result: result 9 (9)"},
        {"scene_not_configured", Msg(0x1024, Kit({7, 0, 2, 0, 3, 0, 0, 0})), 28,
         "0x1024 scene failure  [ctrl, length 28, kit 0102030405060708]\n  scene 7 on modem 2: scene not configured (3)"},
        {"config_result", Msg(0x1028, Kit({3, 0, 0, 0, 0, 0, 0, 0})), 28,
         "0x1028 group configuration result  [ctrl, length 28, kit 0102030405060708]\n"
         "  configuration type 3 (blacklist): modem result 0"},
        {"scene_json_indented", Msg(0x1025, group), 35,
         "0x1025 scene result  [ctrl, length 35, kit 0000000000000000]\n  scene 7 on modem 2, 4 messages\n"
         "  {\n    \"REC\": {\n      \"a\": 1\n    }\n  }"},
        {"notification", Msg(0x1016, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}), 24,
         "0x1016 notification  [ctrl, length 24]\n  modem result: 5"},
        {"modem_log_bytes", Msg(0x3c, {9, 8, 7, 6}), 16, "0x003c modem log  [ctrl, length 16]\n  bytes:\n    09080706"},
        {"amc_rows", Msg(0x1101, std::vector<uint8_t>(18, 0xab)), 18,
         "0x1101 AMC  [ctrl, length 18]\n  bytes:\n    abababababababababababababababab\n    abab"},
        {"empty", {}, 20, "[ctrl] empty message, length 20"},
    };
    for (const Case &c : cases) {
        // The whole text is compared, so indentation counts, and so does the lack of a newline at
        // the end.
        EXPECT_EQ(FormatPrettyMessage("ctrl", c.data, c.msgLen), c.expected) << c.name;
    }
}

TEST(KivctlOptions, Seconds)
{
    struct Case {
        const char *text;
        bool ok;
        double value;
    };
    // Only plain decimal digits with an optional point pass. Forms that strtod would take, such as
    // "inf", "0x10", "+1" or a leading blank, are refused, and so is 1e400, which is too large for
    // a double.
    const Case cases[] = {
        {"0", true, 0},        {"2.5", true, 2.5},  {".5", true, 0.5},   {"10", true, 10},
        {"inf", false, 0},     {"nan", false, 0},   {"-1", false, 0},    {"1e400", false, 0},
        {"infinity", false, 0}, {"", false, 0},     {" 1", false, 0},    {"1s", false, 0},
        {"0x10", false, 0},    {"+1", false, 0},
    };
    for (const Case &c : cases) {
        // No case expects -7, so finding it afterwards proves that a refused text left the output
        // untouched.
        double v = -7;
        EXPECT_EQ(ParseSeconds(c.text, v), c.ok) << c.text;
        // Exact comparison works because 2.5, 0.5 and the whole numbers have exact binary forms.
        EXPECT_EQ(v, c.ok ? c.value : -7) << c.text;
    }
}

TEST(KivctlOptions, DefaultsAndFollow)
{
    struct Case {
        const char *name;
        GlobalOptions options;
        bool follows;
        bool terminal;
        double wait;
        bool pretty;
    };
    // Each variant changes one member and leaves the rest at its default, so a case shows the
    // effect of that option alone.
    GlobalOptions plain;
    GlobalOptions follow;
    follow.follow = true;
    GlobalOptions waitTwo;
    waitTwo.waitText = "2";
    GlobalOptions json;
    json.json = true;
    GlobalOptions pretty;
    pretty.pretty = true;
    // A wait of 0 stands for no limit: it is the default for a command that listens and for
    // --follow, while a plain request gets 10 seconds. An explicit --wait wins over the listening
    // default. Pretty output follows the terminal unless --json turns it off or --pretty forces it
    // in a pipe.
    const Case cases[] = {
        {"request_default", plain, false, false, 10, false},
        {"listen_default_runs_on", plain, true, false, 0, false},
        {"listen_with_wait", waitTwo, true, false, 2, false},
        {"follow", follow, false, false, 0, false},
        {"terminal_is_pretty", plain, false, true, 10, true},
        {"json_on_terminal", json, false, true, 10, false},
        {"pretty_in_pipe", pretty, false, false, 10, true},
    };
    for (const Case &c : cases) {
        Settings s;
        std::string error;
        // The Settings are read below, so a refused combination stops the test here and shows the
        // reason.
        ASSERT_TRUE(CheckOptions(c.options, -1, c.follows, c.terminal, s, error)) << c.name << error;
        EXPECT_EQ(s.waitSeconds, c.wait) << c.name;
        EXPECT_EQ(s.pretty, c.pretty) << c.name;
        // None of the cases sets a mask or a count, so these two checks pin the defaults in every
        // case.
        EXPECT_EQ(s.mask, 1u) << c.name;
        EXPECT_EQ(s.count, -1) << c.name;
    }
}

struct RunResult {
    // Stays -1 unless the program ended by itself, so a crash cannot be taken for an exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return text;
    }
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        // Appends by count and not as a C string, so a zero byte in the output does not cut the
        // text short.
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

// kivctl with args (no service is needed: these runs end before contacting one).
RunResult Kivctl(const std::vector<std::string> &args)
{
    // ctest runs the tests of this program side by side: files of this process only.
    std::string dir = testing::TempDir();
    // The process id keeps the output files of parallel test processes apart. Within one process
    // the names repeat, so calls to Kivctl must not overlap.
    std::string base = dir + "/kivctl_forms_" + std::to_string(getpid());
    // timeout ends a run that hangs after 20 seconds and then exits with 124, which no test here
    // expects. The socket path does not exist, so a run cannot reach a service that happens to be
    // up on the machine.
    std::string cmd = std::string("timeout 20 ") + KIVCTL_EXE + " --socket /nonexistent/kiv.sock";
    for (const std::string &a : args) {
        // Single quotes keep the shell from splitting or expanding an argument, so the arguments
        // themselves must not contain a single quote.
        cmd += " '" + a + "'";
    }
    cmd += " >" + base + ".out 2>" + base + ".err";
    RunResult r;
    int raw = system(cmd.c_str());
    // system returns a wait status and not the exit code, so it has to be unpacked; its own
    // failure value of -1 does not count as an exit and leaves -1 here too.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(base + ".out");
    r.err = Slurp(base + ".err");
    (void)unlink((base + ".out").c_str());
    (void)unlink((base + ".err").c_str());
    return r;
}

TEST(KivctlOptions, ErrorsNameWhatIsAtFault)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *firstLine;
    };
    // Number cases sit just past a limit where there is one: 0x100000000 is one more than
    // 4294967295. In unknown_before_missing the query also lacks its flags, yet the unknown option
    // is what gets reported. setting_id passes a well-formed number that is not one of the three
    // ids allowed.
    const Case cases[] = {
        {"wait_inf", {"--wait", "inf", "version"}, "kivctl: invalid --wait (SECONDS, 0 or more, e.g. 2.5): inf"},
        {"wait_nan", {"--wait", "nan", "version"}, "kivctl: invalid --wait (SECONDS, 0 or more, e.g. 2.5): nan"},
        {"wait_negative", {"--wait", "-1", "version"}, "kivctl: invalid --wait (SECONDS, 0 or more, e.g. 2.5): -1"},
        {"mask", {"--mask", "0x100000000", "version"}, "kivctl: invalid --mask (a NUMBER, 0 to 4294967295): 0x100000000"},
        {"format", {"--format", "two", "version"}, "kivctl: invalid --format (a NUMBER, 0 to 4294967295): two"},
        {"kit_flag", {"--kit-flag", "0102", "version"}, "kivctl: invalid --kit-flag (HEX of 8 bytes): 0102"},
        {"count", {"--count", "-1", "version"}, "kivctl: invalid --count (a NUMBER, 0 to 2147483647): -1"},
        {"follow_and_wait", {"--follow", "--wait", "3", "listen"}, "kivctl: --follow takes no --wait limit: 3"},
        {"pretty_and_json", {"--pretty", "--json", "version"}, "kivctl: --pretty excludes --json"},
        {"unknown_before_missing", {"query", "--bogus"}, "kivctl: unknown option --bogus"},
        {"unknown_global", {"--bogus", "version"}, "kivctl: unknown option --bogus"},
        {"missing_argument", {"scene", "1"}, "kivctl: MODEM is required"},
        {"chr_flag", {"query", "0x101:0"}, "kivctl: invalid CHR flag (MODULE:MODEM:ALM): 0x101:0"},
        {"format_command", {"format", "x"}, "kivctl: invalid N (a data format, 0 to 4294967295): x"},
        {"setting_id", {"setting", "--id", "0x1008", "01"}, "kivctl: invalid --id (0x1007, 0x1009 or 0x1011): 0x1008"},
        {"ap_option", {"ap-report", "--package", "p", "--module-id", "x"}, "kivctl: invalid --module-id (0 to 65535): x"},
    };
    for (const Case &c : cases) {
        RunResult r = Kivctl(c.args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        // Only the first line is fixed, so more help may follow it; without a newline, find gives
        // npos and substr returns the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << c.name;
        // Errors must stay off standard output, where a caller reads the results.
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(KivctlOptions, HelpAndVersion)
{
    RunResult version = Kivctl({"--version"});
    EXPECT_EQ(version.status, 0);
    // Compared whole, so any extra line in the version output fails the test.
    EXPECT_EQ(version.out, "kivctl 1.0.0\n");
    RunResult help = Kivctl({"--help"});
    EXPECT_EQ(help.status, 0);
    // Only these fragments are fixed, and the rest of the help may change freely. The last two tie
    // the documented exit statuses to the text.
    for (const char *text : {"Usage: kivctl [OPTIONS] SUBCOMMAND", "--follow", "--pretty", "--json", "-v,--verbose",
                             "--kit-flag HEX=0000000000000000", "--wait SECONDS", "Exit status:\n  0 done", "  4 a request got no answer"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
}
} // namespace
