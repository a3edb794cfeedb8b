/*
 * Checks what each lookup returns, what it logs and what it does to the caller's output when
 * nothing is found. The fixture loads one configuration whose scenes cover different modem masks,
 * triggered scenes and the two configured sets, and the tests query it through tables of cases.
 * Lookups by modem try mask 7 first and then the masks containing that modem, while the ByModem
 * forms need the exact mask. The last tests use parsers of their own for the empty state and for
 * the record layouts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "engine/config_xml_parser.h"
#include "log_capture.h"

using namespace ZeKivService;
using namespace KivConfigTest;
using KivPlatform::LogCapture;

namespace {
using Logs = std::vector<std::pair<LogLevel, std::string>>;

// Keeps records of every level together with their text, so an unexpected debug line also fails a
// comparison.
Logs AllLogs(const LogCapture &capture)
{
    Logs logs;
    for (const auto &line : Lines(capture)) {
        logs.emplace_back(line.level, line.text);
    }
    return logs;
}

// Scene s configured for mask m holds confirmation {s, 0, m} and indication {s, 1, m}, so a
// result names the mask it came from.
std::string MaskedScene(int sceneId, const std::string &modemIds, int mask)
{
    // The mask isn't derived from modemIds; the caller must pass a matching pair, such as "0,2"
    // with 5. MaskedScene(13, "0,2", 5) yields {13, 0, 5} and {13, 1, 5}.
    std::string s = std::to_string(sceneId);
    std::string m = std::to_string(mask);
    return Scene("Id=\"" + s + "\" ModemId=\"" + modemIds + "\"", Msg(s, m, "0") + Msg(s, m, "1"));
}

// A record that isn't in the configuration. Put into an output vector beforehand, it shows whether
// a lookup replaced, extended or left the contents.
const ChrInfo SENTINEL = {0xDEAD, 9, 0xBEEF};
} // namespace

// The tests only read the tables loaded in SetUp. Scenes 10 to 15 serve the mask rules, 20 to 22
// the key messages and 30 to 32 the configured sets.
class ConfigLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set 200 is listed as 31, 30, 10 so that the ascending order of the result can't come
        // from the file. Scene 10 has no lists for mask 7, and scene 32 also has a modem-0 list
        // that must not count.
        std::string body = "<ConfigScenes Id=\"200\"><ConfigScene SceneId=\"31\"/><ConfigScene SceneId=\"30\"/>"
                           "<ConfigScene SceneId=\"10\"/></ConfigScenes>"
                           "<ConfigScenes Id=\"201\"><ConfigScene SceneId=\"32\"/></ConfigScenes>" +
                           MaskedScene(10, "0", 1) + MaskedScene(10, "0,1", 3) + MaskedScene(11, "1", 2) +
                           MaskedScene(12, "0,1,2", 7) + MaskedScene(12, "0", 1) + MaskedScene(13, "0,2", 5) +
                           MaskedScene(13, "1,2", 6) + MaskedScene(14, "3", 8) + MaskedScene(15, "2", 4) +
                           // Triggered scenes: all modems, modem 0 only, modems 1 and 2.
                           Scene("Id=\"20\" ModemId=\"0,1,2\" KeyMsg=\"0x120:0x1:1\" Type=\"4\"", "") +
                           Scene("Id=\"21\" ModemId=\"0\" KeyMsg=\"0x121:0x2:2\" Type=\"5\"", Msg("0x121", "0x3", "0")) +
                           Scene("Id=\"22\" ModemId=\"1,2\" KeyMsg=\"0x122:0x3:1\" Type=\"6\"", "") +
                           // Priority and black-list scenes.
                           Scene("Id=\"30\" ModemId=\"0,1,2\"", Msg("0x130", "0x1", "1") + Msg("0x130", "0x2", "0") +
                                                                    Msg("0x130", "0x3", "2") + Msg("0x130", "0x1", "1")) +
                           Scene("Id=\"31\" ModemId=\"0,1,2\" KeyMsg=\"0x131:0x1:1\" Type=\"1\"", Msg("0x131", "0x2", "1")) +
                           Scene("Id=\"32\" ModemId=\"0,1,2\"", Msg("0x132", "0x1", "2")) +
                           Scene("Id=\"32\" ModemId=\"0\"", Msg("0x132", "0x2", "1"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no lookup runs on a
        // configuration that didn't load.
        ASSERT_TRUE(LoadBody(m_parser, m_dir, body));
    }

    TempDir m_dir;
    ConfigXmlParser m_parser;
};

// Mask 7 is tried first and answers for any modem id, even 3. After that miss, modem ids 0 to 2 go
// through the masks that contain them, wider ones first: scene 10 answers modem 0 from mask 3
// although it also has mask 1. For modem 2, mask 5 comes before 6. Larger ids have no fallback and
// log an error, so scene 14, set up for modem 3, isn't found this way.
TEST_F(ConfigLookupTest, GetConfigInfoTriesAllModemsThenTheFallbackMasks)
{
    const std::string notAll = "Not for all modems, sceneId:";
    struct Case {
        uint16_t sceneId;
        uint8_t modemId;
        int mask; // mask whose lists answer; 0: none
        Logs logs;
    } cases[] = {
        {12, 0, 7, {}},
        {12, 1, 7, {}},
        {12, 2, 7, {}},
        {12, 3, 7, {}}, // a mask-7 scene answers any modem id
        {10, 0, 3, {{LOG_DEBUG, "Not for all modems, sceneId:10, modemId:0"}}}, // 3 before 1
        {10, 1, 3, {{LOG_DEBUG, "Not for all modems, sceneId:10, modemId:1"}}},
        {10, 2, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:10, modemId:2"},
          {LOG_DEBUG, "there is no config, sceneId:10, modemId:2, isInd:%"}}},
        {11, 1, 2, {{LOG_DEBUG, "Not for all modems, sceneId:11, modemId:1"}}},
        {11, 0, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:11, modemId:0"},
          {LOG_DEBUG, "there is no config, sceneId:11, modemId:0, isInd:%"}}},
        {13, 0, 5, {{LOG_DEBUG, "Not for all modems, sceneId:13, modemId:0"}}},
        {13, 1, 6, {{LOG_DEBUG, "Not for all modems, sceneId:13, modemId:1"}}},
        {13, 2, 5, {{LOG_DEBUG, "Not for all modems, sceneId:13, modemId:2"}}}, // 5 before 6
        {15, 2, 4, {{LOG_DEBUG, "Not for all modems, sceneId:15, modemId:2"}}},
        {15, 0, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:15, modemId:0"},
          {LOG_DEBUG, "there is no config, sceneId:15, modemId:0, isInd:%"}}},
        // A mask outside the fallback table (modem 3) is never found.
        {14, 3, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:14, modemId:3"},
          {LOG_ERROR, "GetConfigInfo failed, modemId:3 is invalid, sceneId:14"}}},
        {14, 0, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:14, modemId:0"},
          {LOG_DEBUG, "there is no config, sceneId:14, modemId:0, isInd:%"}}},
        {10, 255, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:10, modemId:255"},
          {LOG_ERROR, "GetConfigInfo failed, modemId:255 is invalid, sceneId:10"}}},
        {99, 0, 0,
         {{LOG_DEBUG, "Not for all modems, sceneId:99, modemId:0"},
          {LOG_DEBUG, "there is no config, sceneId:99, modemId:0, isInd:%"}}},
    };
    for (const auto &c : cases) {
        for (bool isInd : {false, true}) {
            // Works on a copy because each row runs twice, and the % in its text has to become 0
            // for confirmations and 1 for indications.
            Logs expected = c.logs;
            for (auto &log : expected) {
                size_t pos = log.second.find('%');
                if (pos != std::string::npos) {
                    log.second.replace(pos, 1, isInd ? "1" : "0");
                }
            }
            LogCapture capture;
            // Two entries, because a hit must leave exactly one: appending would give three.
            std::vector<ChrInfo> infos = {SENTINEL, SENTINEL};
            bool found = m_parser.GetConfigInfo(c.sceneId, c.modemId, isInd, infos);
            std::string label = "scene " + std::to_string(c.sceneId) + " modem " + std::to_string(c.modemId) +
                                (isInd ? " ind" : " cnf");
            EXPECT_EQ(found, c.mask != 0) << label;
            if (c.mask != 0) {
                // MaskedScene stores the mask as the alarm, so this comparison shows which mask
                // answered.
                ChrInfo want = {c.sceneId, static_cast<uint16_t>(isInd ? 1 : 0), static_cast<uint16_t>(c.mask)};
                EXPECT_EQ(infos, Infos({want})) << label; // replaced, not appended
            } else {
                EXPECT_EQ(infos, Infos({SENTINEL, SENTINEL})) << label; // untouched
            }
            EXPECT_EQ(AllLogs(capture), expected) << label;
        }
    }
}

TEST_F(ConfigLookupTest, GetConfigInfoCopiesListsWithDuplicatesInOrder)
{
    std::vector<ChrInfo> infos;
    ASSERT_TRUE(m_parser.GetConfigInfo(30, 1, true, infos));
    EXPECT_EQ(infos, Infos({{0x130, 1, 0x1}, {0x130, 2, 0x3}, {0x130, 1, 0x1}}));
    // infos still holds the three indications, so a single entry here shows that the old contents
    // were replaced.
    ASSERT_TRUE(m_parser.GetConfigInfo(30, 1, false, infos));
    EXPECT_EQ(infos, Infos({{0x130, 0, 0x2}}));
    // A scene with only indications has no confirmation list.
    infos = {SENTINEL};
    EXPECT_FALSE(m_parser.GetConfigInfo(20, 0, false, infos));
    EXPECT_EQ(infos, Infos({SENTINEL}));
}

// There is no fallback in either direction. Scene 10 has masks 1 and 3 but not 7 or 2, and scene
// 13 isn't found under 4 although modem 2 is part of both its masks. Scene 14 is reachable here
// with mask 8. Misses leave the output as it was and log nothing.
TEST_F(ConfigLookupTest, GetConfigInfoByModemNeedsTheExactMask)
{
    struct Case {
        uint16_t sceneId;
        uint8_t range;
        bool found;
    } cases[] = {
        {10, 1, true}, {10, 3, true}, {10, 7, false}, {10, 2, false}, {12, 7, true}, {12, 1, true},
        {12, 3, false}, {14, 8, true}, {11, 2, true}, {11, 3, false}, {99, 7, false}, {13, 4, false},
    };
    for (const auto &c : cases) {
        for (bool isInd : {false, true}) {
            LogCapture capture;
            std::vector<ChrInfo> infos = {SENTINEL};
            EXPECT_EQ(m_parser.GetConfigInfoByModem(c.sceneId, c.range, isInd, infos), c.found)
                << c.sceneId << "/" << int(c.range);
            ChrInfo want = {c.sceneId, static_cast<uint16_t>(isInd ? 1 : 0), c.range};
            EXPECT_EQ(infos, c.found ? Infos({want}) : Infos({SENTINEL})) << c.sceneId << "/" << int(c.range);
            EXPECT_TRUE(capture.Entries().empty());
        }
    }
}

// Each row holds two separate questions: the scene with a modem id, and the scene with an exact
// mask. Scene 20 has mask 7, so modem 1 is triggered while mask 1 is not. Scene 22 has mask 6,
// which covers modems 1 and 2 but not 0. Scene 12 exists without a key message.
TEST_F(ConfigLookupTest, IsTriggerMsgUsesTheSameFallback)
{
    struct Case {
        uint16_t sceneId;
        uint8_t modemId;
        bool any;         // IsTriggerMsg
        uint8_t range;    // IsTriggerMsgByModem with this mask
        bool exact;
    } cases[] = {
        {20, 0, true, 7, true},   {20, 1, true, 1, false}, {20, 2, true, 4, false}, {20, 3, true, 3, false},
        {21, 0, true, 1, true},   {21, 1, false, 2, false}, {21, 2, false, 7, false},
        {22, 0, false, 6, true},  {22, 1, true, 2, false},  {22, 2, true, 4, false}, {22, 5, false, 7, false},
        {12, 0, false, 7, false}, {99, 1, false, 2, false},
    };
    LogCapture capture;
    for (const auto &c : cases) {
        EXPECT_EQ(m_parser.IsTriggerMsg(c.sceneId, c.modemId), c.any) << c.sceneId << "/" << int(c.modemId);
        EXPECT_EQ(m_parser.IsTriggerMsgByModem(c.sceneId, c.range), c.exact) << c.sceneId << "/" << int(c.range);
    }
    // Unlike GetConfigInfo, these lookups are silent, even for modem 5.
    EXPECT_TRUE(capture.Entries().empty());
}

// Keys are module times 2^32 plus alarm, so 0x12000000001 is module 0x120 with alarm 1. Only key
// messages are registered: 0x130 with alarm 1 is an ordinary indication and isn't found.
TEST_F(ConfigLookupTest, GetTriggerMsgInfoByModuleAndAlarmOnly)
{
    struct Case {
        uint64_t key;
        bool found;
        TriggerMsgInfo info;
    } cases[] = {
        {0x12000000001ull, true, {20, 7, 4}},
        {0x12100000002ull, true, {21, 1, 5}},
        {0x12200000003ull, true, {22, 6, 6}},
        {0x13100000001ull, true, {31, 7, 1}},
        {0x12000010001ull, false, {}}, // the message type is not part of the key
        {0x12000000002ull, false, {}},
        {0x13000000001ull, false, {}}, // an indication, but no key message
        {0, false, {}},
    };
    for (const auto &c : cases) {
        // Filler values that must survive a miss, because a failed lookup may not touch the
        // caller's record.
        TriggerMsgInfo info = {0xAAAA, 0xBB, 0xCC};
        EXPECT_EQ(m_parser.GetTriggerMsgInfo(c.key, info), c.found) << std::hex << c.key;
        TriggerMsgInfo want = c.found ? c.info : TriggerMsgInfo{0xAAAA, 0xBB, 0xCC};
        EXPECT_EQ(info.sceneId, want.sceneId) << std::hex << c.key;
        EXPECT_EQ(info.modemIdRange, want.modemIdRange) << std::hex << c.key;
        EXPECT_EQ(info.sceneType, want.sceneType) << std::hex << c.key;
    }
}

// The search ignores scene and mask and compares module, type and alarm together. The arguments
// are in the order module, type, alarm, like the fields of ChrInfo. Module 14 is found here
// although its scene is set up for modem 3.
TEST_F(ConfigLookupTest, IsIndMsgLooksAtEveryIndicationOfEveryScene)
{
    struct Case {
        uint32_t moduleId;
        uint16_t msgType;
        uint16_t almId;
        bool found;
    } cases[] = {
        {0x120, 1, 0x1, true},  // key message of a key-only scene
        {0x121, 2, 0x2, true},  // key message of a modem-0 scene
        {0x122, 1, 0x3, true},
        {0x130, 2, 0x3, true},
        {0x132, 1, 0x2, true},  // only configured for modem 0
        {14, 1, 8, true},       // a scene no modem lookup reaches
        {0x120, 2, 0x1, false}, // type must match
        {0x121, 0, 0x3, false}, // a confirmation
        {0x130, 0, 0x2, false},
        {0x130, 1, 0x2, false},
        {0x999, 1, 0x1, false},
    };
    LogCapture capture;
    for (const auto &c : cases) {
        EXPECT_EQ(m_parser.IsIndMsg(c.moduleId, c.msgType, c.almId), c.found)
            << std::hex << c.moduleId << "/" << c.msgType << "/" << c.almId;
    }
    EXPECT_TRUE(capture.Entries().empty());
}

// The keys are added behind what the vector already holds. Scene 31 contributes its key message
// and then its Msg, and duplicates within scene 30 stay. A listed scene without a mask-7 list
// costs one debug line and doesn't stop the others; an unknown type logs an error and adds
// nothing.
TEST_F(ConfigLookupTest, GetConfigMsgKeysAppendsMaskSevenIndicationsInSceneOrder)
{
    struct Case {
        uint8_t type;
        std::vector<ChrInfo> added;
        Logs logs;
    } cases[] = {
        // Scenes 10 (no mask-7 list), 30, 31 in ascending order.
        {PRIORITY_CONFIG_TYPE,
         {{0x130, 1, 0x1}, {0x130, 2, 0x3}, {0x130, 1, 0x1}, {0x131, 1, 0x1}, {0x131, 1, 0x2}},
         {{LOG_DEBUG, "invalid sceneId: 10"}}},
        // Scene 32's modem-0 list does not count.
        {BLACK_LIST_CONFIG_TYPE, {{0x132, 2, 0x1}}, {}},
        {4, {}, {{LOG_ERROR, "invalid configType: 4"}}},
        {0, {}, {{LOG_ERROR, "invalid configType: 0"}}},
        {1, {}, {{LOG_ERROR, "invalid configType: 1"}}},
        {255, {}, {{LOG_ERROR, "invalid configType: 255"}}},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        std::vector<ChrInfo> infos = {SENTINEL};
        m_parser.GetConfigMsgKeys(c.type, infos);
        // The sentinel stays in front of the added keys, which tells appending from replacing.
        std::vector<ChrInfo> want = {SENTINEL};
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(infos, want) << int(c.type);
        EXPECT_EQ(AllLogs(capture), c.logs) << int(c.type);
    }
}

// A failed load and an empty parser are separate questions: filled configuration sets or a
// triggered mark don't make it non-empty. One confirmation, one indication or one key message
// does.
TEST(ConfigIsEmpty, OnlyMessageTablesCount)
{
    TempDir dir;
    struct Case {
        std::string body;
        bool loads;
        bool empty;
    } cases[] = {
        {"", false, true}, // no Scene: only the document was read
        {"<ConfigScenes Id=\"200\"><ConfigScene SceneId=\"1\"/></ConfigScenes>", false, true},
        // A bad key message leaves only the triggered configId behind.
        {Scene("Id=\"1\" ModemId=\"0\" KeyMsg=\"1:2\" Type=\"1\"", ""), false, true},
        {Scene("Id=\"1\" ModemId=\"0\" KeyMsg=\"1:2:0\" Type=\"1\"", ""), false, true},
        {Scene("Id=\"1\" ModemId=\"0\" KeyMsg=\"1:2:1\" Type=\"1\"", ""), true, false},
        {Scene("Id=\"1\" ModemId=\"0\"", Msg("1", "1", "0")), true, false},
        {Scene("Id=\"1\" ModemId=\"0\"", Msg("1", "1", "2")), true, false},
    };
    for (const auto &c : cases) {
        ConfigXmlParser parser;
        EXPECT_TRUE(parser.IsEmpty());
        EXPECT_EQ(LoadBody(parser, dir, c.body), c.loads) << c.body;
        EXPECT_EQ(parser.IsEmpty(), c.empty) << c.body;
    }
}

// A parser that hasn't loaded anything can be queried: lookups report a miss and leave the outputs
// alone.
TEST(ConfigLookupEmpty, EveryLookupAnswersAbsentBeforeALoad)
{
    ConfigXmlParser parser;
    LogCapture capture;
    std::vector<ChrInfo> infos = {SENTINEL};
    TriggerMsgInfo trigger = {1, 2, 3};
    EXPECT_TRUE(parser.IsEmpty());
    EXPECT_FALSE(parser.GetConfigInfo(1, 0, true, infos));
    EXPECT_FALSE(parser.GetConfigInfoByModem(1, 7, false, infos));
    EXPECT_FALSE(parser.IsTriggerMsg(1, 0));
    EXPECT_FALSE(parser.IsTriggerMsgByModem(1, 7));
    EXPECT_FALSE(parser.GetTriggerMsgInfo(1, trigger));
    EXPECT_FALSE(parser.IsIndMsg(0, 0, 0));
    parser.GetConfigMsgKeys(PRIORITY_CONFIG_TYPE, infos);
    parser.GetConfigMsgKeys(BLACK_LIST_CONFIG_TYPE, infos);
    EXPECT_EQ(infos, Infos({SENTINEL}));
    EXPECT_EQ(trigger.sceneId, 1u);
    // Both records come from GetConfigInfo. The key queries add none, because their sets are empty
    // and there is no scene to complain about.
    EXPECT_EQ(AllLogs(capture), (Logs{{LOG_DEBUG, "Not for all modems, sceneId:1, modemId:0"},
                                      {LOG_DEBUG, "there is no config, sceneId:1, modemId:0, isInd:1"}}));
}

// Fixes the bytes of the two records and the two key formulas. The expected values are for a
// little-endian machine: sceneId fills the low 16 bits of the word, then modemIdRange, with
// sceneType on top, giving 0x78561234.
TEST(ConfigTypes, RecordLayoutsAndKeys)
{
    TriggerMsgInfo trigger = {0x1234, 0x56, 0x78};
    uint32_t word = 0;
    static_assert(sizeof(word) == sizeof(trigger), "one 32-bit word");
    memcpy(&word, &trigger, sizeof(word));
    EXPECT_EQ(word, 0x78561234u);
    ChrInfo info = {0x11223344, 0x5566, 0x7788};
    uint8_t bytes[sizeof(ChrInfo)] = {};
    memcpy(bytes, &info, sizeof(bytes));
    // Module in four bytes, then type and alarm in two each, low byte first and without padding.
    const uint8_t expected[] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof(expected)));
    // The scene goes into the upper 16 bits and the mask below it.
    EXPECT_EQ(MakeConfigId(0xABCD, 7), 0xABCD0007u);
    // Largest inputs: the module must be widened to 64 bits before it is shifted, and the alarm
    // must leave bits 16 to 31 at zero.
    EXPECT_EQ(MakeTriggerMsgKey(0xFFFFFFFF, 0xFFFF), 0xFFFFFFFF0000FFFFull);
}
