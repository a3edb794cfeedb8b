// kivctl's request builders and its output line per callback message.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kivctl_message.h"
#include "kivctl_requests.h"
#include "v1_0/kiv_client_msg.h"

using namespace Kivctl;

namespace {
// Builds a message whose head length can be set apart from the real payload size, which
// BuildRequest would not allow.
std::vector<uint8_t> Pack(uint16_t msgId, uint32_t headLen, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out = BuildRequest(msgId, payload);
    // Overwrites the little-endian length that BuildRequest wrote at offset 8; 59 becomes 3b 00 00
    // 00.
    for (int i = 0; i < 4; ++i) {
        out[8 + i] = static_cast<uint8_t>(headLen >> (8 * i));
    }
    return out;
}

// Makes a record head followed by JSON. lenField is separate from json.size(), so a test can make
// the two disagree.
std::vector<uint8_t> JsonRecord(const std::string &json, uint32_t lenField)
{
    // The 0xAB filler also covers the first 8 bytes, so the kit flag of such a record prints as
    // abababababababab.
    std::vector<uint8_t> rec(ZeKivService::ZE_JSON_RECORD_HEAD_LEN, 0xAB);
    for (uint32_t i = 0; i < 4; ++i) {
        rec[ZeKivService::ZE_JSON_LEN_OFFSET + i] = static_cast<uint8_t>(lenField >> (8 * i));
    }
    rec.insert(rec.end(), json.begin(), json.end());
    return rec;
}

std::vector<uint8_t> GroupRecord(const std::string &json)
{
    // GroupResHeader of scene 7 on modem 2 with 4 messages in all.
    std::vector<uint8_t> rec(ZeKivService::ZE_GROUP_HEAD_LEN, 0);
    rec[8] = 7;
    rec[10] = 2;
    rec[12] = 4;
    // Writes the low byte only, so the JSON passed in must stay below 256 bytes.
    rec[ZeKivService::ZE_GROUP_JSON_LEN_OFFSET] = static_cast<uint8_t>(json.size());
    rec.insert(rec.end(), json.begin(), json.end());
    return rec;
}

struct LineCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    const char *callback;
    std::vector<uint8_t> data;
    uint32_t msgLen;
    const char *expected;
};

class CallbackLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CallbackLines, Format)
{
    const LineCase &c = GetParam();
    std::string line = FormatCallbackLine(c.callback, c.data, c.msgLen);
    // Both sides are parsed first, so member order and the blanks in the expected text do not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(c.expected)) << line;
    // A message must stay on one line, so that output can be read line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// 15 bytes long. The lengths 15, 59, 71 and 35 and the 0f in the expected payloads below depend on
// it and must change with it.
const std::string kJson = R"({"REC":{"a":1}})";

// The two JSON forms count differently. In json_form the head length covers head and JSON, 44 + 15
// = 59, and msgLen adds the 12-byte message head to give 71. In group_form the head length is the
// 20-byte head alone and msgLen is 20 + 15 = 35. A payload of 4 bytes cannot hold the 8-byte kit
// flag, so short_payload shows null for it.
INSTANTIATE_TEST_SUITE_P(
    Kivctl, CallbackLines,
    ::testing::Values(
        LineCase {"raw_version", "ctrl", Pack(ZeKivService::MSG_ID_VERSION, 16, {1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 0, 0, 1, 0}), 28,
                  R"({"callback":"ctrl","msgLen":28,"msgId":"0x1000","headLen":16,"kitFlag":"0102030405060708",
                      "payload":"01020304050607080100000000000100","json":null})"},
        LineCase {"json_form", "data", Pack(ZeKivService::MSG_ID_IND_DATA, 44 + 15, JsonRecord(kJson, 15)), 71,
                  R"({"callback":"data","msgLen":71,"msgId":"0x1006","headLen":59,"kitFlag":"abababababababab",
                      "payload":"abababababababababababababababababababababababababababababababababababababababab)"
                  R"(0f0000007b22524543223a7b2261223a317d7d","json":{"REC":{"a":1}}})"},
        LineCase {"group_form", "ctrl", Pack(ZeKivService::MSG_ID_GROUP_RES_CNF, 20, GroupRecord(kJson)), 35,
                  R"({"callback":"ctrl","msgLen":35,"msgId":"0x1025","headLen":20,"kitFlag":"0000000000000000",
                      "scene":7,"modem":2,"msgTotal":4,"payload":"000000000000000007000200040000000f0000007b22524543223a7b2261223a317d7d",
                      "json":{"REC":{"a":1}}})"},
        LineCase {"empty_pack", "data", {}, 20,
                  R"({"callback":"data","msgLen":20,"msgId":null,"headLen":null,"kitFlag":null,"payload":"","json":null})"},
        LineCase {"short_payload", "ctrl", Pack(0x3c, 4, {9, 8, 7, 6}), 16,
                  R"({"callback":"ctrl","msgLen":16,"msgId":"0x003c","headLen":4,"kitFlag":null,"payload":"09080706","json":null})"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST(KivctlLines, RawWhenTheJsonFieldsDoNotAddUp)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
    };
    // length_past_end claims 99 bytes where 15 follow; head_disagrees has a head length of 44
    // where 44 + 15 is due; group_short has 10 bytes, less than the 20 of a group head. In
    // raw_single_record all lengths agree and the text parses, so only the fact that it is a bare
    // number and not an object tells it from the JSON form.
    const Case cases[] = {
        {"length_past_end", Pack(ZeKivService::MSG_ID_CNF_DATA, 44 + 99, JsonRecord(kJson, 99))},
        {"head_disagrees", Pack(ZeKivService::MSG_ID_CNF_DATA, 44, JsonRecord(kJson, 15))},
        {"not_json", Pack(ZeKivService::MSG_ID_CNF_DATA, 44 + 5, JsonRecord("{nope", 5))},
        {"group_short", Pack(ZeKivService::MSG_ID_GROUP_RES_IND, 20, std::vector<uint8_t>(10, 0))},
        // A raw indication of one whole record: its dataLen (4) where the JSON length would be,
        // its data "1234" a JSON number.
        {"raw_single_record", Pack(ZeKivService::MSG_ID_IND_DATA, 44 + 4, JsonRecord("1234", 4))},
    };
    for (const Case &c : cases) {
        // parse throws on malformed text, so this also checks that the fallback line is valid
        // JSON. The msgLen of 1 plays no part in the result.
        nlohmann::json line = nlohmann::json::parse(FormatCallbackLine("data", c.data, 1));
        EXPECT_TRUE(line["json"].is_null()) << c.name;
    }
}

TEST(KivctlLines, InvalidUtf8IsReplacedNotThrown)
{
    // 0xFF can never occur in UTF-8. 0xC3 announces a second byte, but 0x28 is a plain "(", so
    // 0xC3 alone is replaced and the bracket is kept.
    std::string text = "{\"s\":\"a\xFF\xC3\x28z\"}";
    std::string line = FormatCallbackLine("data", Pack(ZeKivService::MSG_ID_CNF_DATA, 44 + static_cast<uint32_t>(text.size()),
                                                       JsonRecord(text, static_cast<uint32_t>(text.size()))),
                                          1);
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["json"]["s"], "a\xEF\xBF\xBD\xEF\xBF\xBD(z");
    // The three bytes of the euro sign are valid and stay. ED A0 80 would encode the surrogate
    // U+D800, which UTF-8 forbids, and each of its bytes gets its own replacement character.
    EXPECT_EQ(SanitizeUtf8("ok \xE2\x82\xAC \xED\xA0\x80"), "ok \xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(KivctlLines, DeepJsonIsPrintedAsTextWithANote)
{
    struct Case {
        const char *name;
        // The first two cases sit on either side of the bound, so an error of one in the count
        // shows up.
        size_t depth;
        bool asText;
    } cases[] = {{"at the bound", MAX_JSON_DEPTH, false}, {"one beyond", MAX_JSON_DEPTH + 1, true},
                 {"60000 deep", 60000, true}};
    for (const Case &c : cases) {
        std::string text;
        for (size_t i = 0; i < c.depth; ++i) {
            text += "{\"a\":";
        }
        // At depth 2 the text is {"a":{"a":1}}. It has no blanks, so dump() can give back the same
        // characters.
        text += "1" + std::string(c.depth, '}');
        // Brackets inside strings do not count.
        std::string quoted = "{\"s\":\"" + std::string(c.depth, '[') + "\"}";
        // The quoted text has as many brackets but only one level of nesting, so it must come out
        // as JSON at each depth.
        for (bool nested : {true, false}) {
            const std::string &t = nested ? text : quoted;
            std::vector<uint8_t> data = Pack(ZeKivService::MSG_ID_CNF_DATA, 44 + static_cast<uint32_t>(t.size()),
                                             JsonRecord(t, static_cast<uint32_t>(t.size())));
            nlohmann::json line = nlohmann::json::parse(FormatCallbackLine("data", data, 1));
            bool expectText = c.asText && nested;
            EXPECT_EQ(line["json"].is_string(), expectText) << c.name;
            if (expectText) {
                // As a string the JSON must be complete: nothing is cut off, even at 60000 levels.
                EXPECT_EQ(line["json"], t) << c.name;
                EXPECT_EQ(line["note"], "json nested more than 256 deep, shown as text") << c.name;
            } else {
                EXPECT_FALSE(line.contains("note")) << c.name;
                EXPECT_EQ(line["json"].dump(), t) << c.name;
            }
        }
    }
}

TEST(KivctlArgs, HexNumbersAndFlags)
{
    std::vector<uint8_t> bytes;
    // Colon, blank and dash may stand between bytes but not inside one, which is why "a b" fails
    // below.
    EXPECT_TRUE(ParseHex("0a:FF 10-01", bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>({0x0a, 0xff, 0x10, 0x01}));
    // Empty input is valid. The vector still holds four bytes from the call above, so this also
    // shows that old content is cleared.
    EXPECT_TRUE(ParseHex("", bytes));
    EXPECT_TRUE(bytes.empty());
    for (const char *bad : {"abc", "0g", "a b", "0x10"}) {
        EXPECT_FALSE(ParseHex(bad, bytes)) << bad;
    }
    uint64_t v = 0;
    EXPECT_TRUE(ParseNumber("0x1003", 0xFFFF, v));
    EXPECT_EQ(v, 0x1003u);
    // The maximum itself is allowed; 65536 in the list below is the first value refused.
    EXPECT_TRUE(ParseNumber("65535", 0xFFFF, v));
    for (const char *bad : {"", "-1", "65536", "12x", " 1", "+1"}) {
        EXPECT_FALSE(ParseNumber(bad, 0xFFFF, v)) << bad;
    }
    ChrFlagArg flag;
    EXPECT_TRUE(ParseChrFlag("010:02:0x10", flag)); // a leading zero is still decimal
    EXPECT_EQ(flag.moduleId, 10u);
    EXPECT_EQ(flag.modemId, 2u);
    EXPECT_TRUE(ParseChrFlag("0x101:2:0x10", flag));
    EXPECT_EQ(flag.moduleId, 0x101u);
    EXPECT_EQ(flag.modemId, 2u);
    EXPECT_EQ(flag.almId, 0x10u);
    // Exactly three parts are needed and none may be empty. The modem is limited to 16 bits and
    // the module to 32, so 65536 and 0x100000000 are each one too many.
    for (const char *bad : {"1:2", "1:2:3:4", "1::3", "1:65536:3", "0x100000000:0:1"}) {
        EXPECT_FALSE(ParseChrFlag(bad, flag)) << bad;
    }
    KitFlag kit {};
    EXPECT_TRUE(ParseKitFlag("0102030405060708", kit));
    EXPECT_EQ(kit[7], 8);
    // Seven bytes are refused and not padded to eight.
    EXPECT_FALSE(ParseKitFlag("01020304050607", kit));
}

// The tools' one number grammar: decimal or 0x-hex, nothing else.
TEST(KivctlArgs, NumberGrammar)
{
    struct Case {
        const char *text;
        uint64_t max;
        bool ok;
        uint64_t value;
    };
    // Overflow is tried in both bases with 2^64, one above the largest value, and "256" checks
    // that a smaller maximum is honoured too.
    const Case cases[] = {
        {"0", UINT64_MAX, true, 0},
        {"010", UINT64_MAX, true, 10}, // decimal, never octal
        {"0X1f", UINT64_MAX, true, 0x1f},
        {"0x00000001", UINT64_MAX, true, 1},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"0xffffffffffffffff", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0}, // overflow
        {"0x10000000000000000", UINT64_MAX, false, 0},
        {"256", 255, false, 0},
        {"0x", UINT64_MAX, false, 0},
        {"\t1", UINT64_MAX, false, 0},
        {"\n1", UINT64_MAX, false, 0},
        {"1 ", UINT64_MAX, false, 0},
        {"0b1", UINT64_MAX, false, 0},
        {"1e3", UINT64_MAX, false, 0},
        {"0x-1", UINT64_MAX, false, 0},
    };
    for (const Case &c : cases) {
        // 7 is not the value of any case, so it shows whether a refused text left the output
        // alone.
        uint64_t v = 7;
        EXPECT_EQ(ParseNumber(c.text, c.max, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 7u) << c.text;
    }
}

// --help names both grammars, as every number and hex option follows them.
TEST(KivctlArgs, HelpDocumentsTheGrammars)
{
    FILE *p = popen((std::string("timeout 10 ") + KIVCTL_EXE + " --help").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // Reads up to the end of the output before pclose; closing earlier could end the program in
    // the middle of a write and spoil its status.
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    EXPECT_EQ(pclose(p), 0);
    // The grammar texts are the shared constants themselves, so the help has to quote them word
    // for word.
    for (const char *text : {KivToolParse::NUMBER_GRAMMAR, KivToolParse::HEX_GRAMMAR, "--mask", "--count"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

TEST(KivctlRequests, Layouts)
{
    KitFlag kit = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> kitBytes(kit.begin(), kit.end());
    // Joins byte lists, so that an expected layout can be written field by field.
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // 12 zero bytes stand between the kit flag and the content in query and setting payloads,
    // which makes the content start at offset 20.
    std::vector<uint8_t> unread(12, 0);
    // A query flag takes 8 little-endian bytes: 4 for the module, 2 for the modem and 2 for the
    // last number. {0x102, 3, 0x20} becomes 02 01 00 00, 03 00, 20 00. With no flags the query is
    // just the 20 leading bytes.
    const Case cases[] = {
        {"version", BuildVersionPayload(kit), cat({kitBytes, {0, 0, 0, 0}})},
        {"format", BuildFormatPayload(kit, 2), cat({kitBytes, {2, 0, 0, 0}})},
        {"query_two", BuildQueryPayload(kit, {{0x101, 0, 1}, {0x102, 3, 0x20}}),
         cat({kitBytes, unread, {0x01, 0x01, 0, 0, 0, 0, 1, 0}, {0x02, 0x01, 0, 0, 3, 0, 0x20, 0}})},
        {"query_none", BuildQueryPayload(kit, {}), cat({kitBytes, unread})},
        {"query_ex", BuildQueryExPayload(kit, {0x101, 1, 2}, {0xEE}),
         cat({kitBytes, unread, {0x01, 0x01, 0, 0, 1, 0, 2, 0}, {0xEE}})},
        {"setting", BuildSettingPayload(kit, {9, 9}), cat({kitBytes, unread, {9, 9}})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.payload, c.expected) << c.name;
    }
    std::vector<uint8_t> req = BuildRequest(ZeKivService::MSG_ID_VERSION, BuildVersionPayload(kit));
    // 12 bytes of head, 8 of kit flag and 4 of zeros make 24. The assertion also guards the
    // 12-byte range taken below.
    ASSERT_EQ(req.size(), ZeKivService::ZE_MIN_REQ_LEN); // the smallest request the service passes on
    // Four 0x9F bytes, the id 0x1000 with its low byte first, two zero bytes, and the payload
    // length 12, which does not count the head.
    EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 12),
              std::vector<uint8_t>({0x9F, 0x9F, 0x9F, 0x9F, 0x00, 0x10, 0, 0, 12, 0, 0, 0}));
}
} // namespace
