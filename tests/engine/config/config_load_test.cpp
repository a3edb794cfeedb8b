/*
 * Pins down how a configuration document becomes the parser's tables, and which errors are logged
 * when it can't. Small documents are written to a temporary directory and loaded, then the tables
 * are read back through the exact-mask lookups and the captured log is compared with the expected
 * texts. Two tests call the static parsers for modem lists and key messages directly, and the last
 * ones cover the service path and the sample configuration. A failing load isn't undone: what was
 * read before the error stays, and several tests rely on that order of steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "config_test_util.h"
#include "engine/config_xml_parser.h"
#include "log_capture.h"

using namespace ZeKivService;
using namespace KivConfigTest;
using KivPlatform::LogCapture;

namespace {
// Msg takes module, alarm and type, while ChrInfo is written as module, type and alarm. This one
// is therefore read back as {0x101, 0, 0x1}, and IND10 as {0x101, 1, 0x10}. Swapping the last two
// values in an expectation is an easy mistake.
const std::string CNF1 = Msg("0x101", "0x1", "0");
const std::string IND10 = Msg("0x101", "0x10", "1");

// Keeps the errors in logged order and drops other levels. Documents without a ConfigScenes
// element log a warning, which would otherwise turn up in nearly every comparison here.
std::vector<std::string> ErrorTexts(const LogCapture &capture)
{
    std::vector<std::string> texts;
    for (const auto &line : Lines(capture)) {
        if (line.level == LOG_ERROR) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Asks for one exact mask, with no fallback to other masks. The return value is dropped, so a
// missing list and an empty one both come back as an empty vector.
std::vector<ChrInfo> Cnf(const ConfigXmlParser &parser, uint16_t sceneId, uint8_t range)
{
    std::vector<ChrInfo> infos;
    (void)parser.GetConfigInfoByModem(sceneId, range, false, infos);
    return infos;
}

std::vector<ChrInfo> Ind(const ConfigXmlParser &parser, uint16_t sceneId, uint8_t range)
{
    std::vector<ChrInfo> infos;
    (void)parser.GetConfigInfoByModem(sceneId, range, true, infos);
    return infos;
}

std::vector<ChrInfo> Keys(const ConfigXmlParser &parser, uint8_t type)
{
    std::vector<ChrInfo> infos;
    parser.GetConfigMsgKeys(type, infos);
    return infos;
}
} // namespace

// GoogleTest builds a new fixture for each test, so tests don't share tables. Cases within one
// test do share m_parser unless they declare a parser of their own.
class ConfigLoadTest : public ::testing::Test {
protected:
    TempDir m_dir;
    ConfigXmlParser m_parser;
};

// Takes the expected error code and text from tinyxml2 itself, run on the same file, so the test
// doesn't depend on the library's error numbers or wording. The parser is reused for all seven
// documents and must still be empty at the end.
TEST_F(ConfigLoadTest, UnreadableDocumentsFailWithTheParserError)
{
    struct Case {
        const char *name;
        const char *content; // nullptr: no file at all
    } cases[] = {
        {"missing.xml", nullptr},
        {"empty.xml", ""},
        {"unclosed.xml", "<Congfig><Scene Id=\"1\" ModemId=\"0\">"},
        {"badattr.xml", "<Congfig><Scene Id=1/></Congfig>"},
        {"mismatch.xml", "<Congfig><Scene></Msg></Congfig>"},
        {"dupattr.xml", "<Congfig><Scene Id=\"1\" Id=\"2\" ModemId=\"0\"/></Congfig>"},
        {"text.xml", "not xml at all"},
    };
    for (const auto &c : cases) {
        std::string path = m_dir.Path() + "/" + c.name;
        // missing.xml is deliberately not written, so its path names no file.
        if (c.content != nullptr) {
            m_dir.Write(c.name, c.content);
        }
        tinyxml2::XMLDocument reference;
        reference.LoadFile(path.c_str());
        // Guards the table: a document that tinyxml2 accepts would have no parser error to compare
        // with.
        ASSERT_TRUE(reference.Error()) << c.name;
        std::string expected = "Parse document failed: " + std::to_string(static_cast<int>(reference.ErrorID())) +
                               ", errInfo: " + reference.ErrorStr() + ", configPath: " + path;
        LogCapture capture;
        EXPECT_FALSE(m_parser.LoadConfig(path)) << c.name;
        EXPECT_EQ(ErrorTexts(capture), std::vector<std::string>{expected}) << c.name;
        EXPECT_EQ(Lines(capture).at(0).func, "LoadConfig");
    }
    EXPECT_TRUE(m_parser.IsEmpty());
}

// The root must be spelled Congfig, as the code expects it, and a Scene counts only as its direct
// child. A wrong root is reported before the scenes are looked for, so the first three cases
// differ from the last three only in the message.
TEST_F(ConfigLoadTest, MissingRootOrScenesFail)
{
    struct Case {
        const char *content;
        const char *error; // completed with the path
    } cases[] = {
        {"<Config><Scene Id=\"1\" ModemId=\"0\"/></Config>", "No root element found, configPath: "},
        {"<congfig/>", "No root element found, configPath: "}, // names are case-sensitive
        {"<?xml version=\"1.0\"?><!-- nothing -->", "No root element found, configPath: "},
        {"<Congfig/>", "Can not find Scene node in "},
        {"<Congfig><scene Id=\"1\" ModemId=\"0\"/></Congfig>", "Can not find Scene node in "},
        {"<Congfig><Other><Scene Id=\"1\" ModemId=\"0\"/></Other></Congfig>", "Can not find Scene node in "},
    };
    for (const auto &c : cases) {
        std::string path = m_dir.Write("cfg.xml", c.content);
        LogCapture capture;
        EXPECT_FALSE(m_parser.LoadConfig(path)) << c.content;
        EXPECT_EQ(ErrorTexts(capture), std::vector<std::string>{c.error + path}) << c.content;
    }
    EXPECT_TRUE(m_parser.IsEmpty());
}

// The load returns false for want of a Scene, yet set 200 has been filled by then. The debug line
// proves it: GetConfigMsgKeys logs "invalid sceneId: 4" for a listed scene without indications for
// mask 7, whereas an unread set would log nothing.
TEST_F(ConfigLoadTest, ConfigScenesAreLoadedEvenWhenTheFileHasNoScene)
{
    LogCapture capture;
    EXPECT_FALSE(LoadBody(m_parser, m_dir, "<ConfigScenes Id=\"200\"><ConfigScene SceneId=\"4\"/></ConfigScenes>"));
    std::vector<ChrInfo> keys;
    m_parser.GetConfigMsgKeys(PRIORITY_CONFIG_TYPE, keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(CountExact(capture, "invalid sceneId: 4", LOG_DEBUG), 1u);
}

// Each row gives the errors in logged order, from the innermost step outwards. A bad key message,
// for example, is reported by the key parser, then by its caller, then by the scene loader. An
// empty attribute counts as a missing one. Config ids join scene and mask: scene 1 for modems 0, 1
// and 2 is 0x10007, and scene 0x12 for modem 2 is 0x120004.
TEST_F(ConfigLoadTest, FailingScenesEndTheLoadWithTheirErrors)
{
    // Valid attributes with mask 7, so that a row using them fails for the part added to them.
    const std::string ok = "Id=\"1\" ModemId=\"0,1,2\"";
    struct Case {
        std::string scene;
        std::vector<std::string> errors;
    } cases[] = {
        {Scene("ModemId=\"0\"", CNF1), {"Can not find scene ID in msg filter file"}},
        {Scene("Id=\"\" ModemId=\"0\"", CNF1), {"Can not find scene ID in msg filter file"}},
        {Scene("Id=\"1\"", CNF1), {"Can not find modemId ID in msg filter file"}},
        {Scene("Id=\"1\" ModemId=\"\"", CNF1), {"Can not find modemId ID in msg filter file"}},
        {Scene("Id=\"1\" ModemId=\"0,1,2,0\"", CNF1),
         {"Invalid modem ids, id size: 4", "Can not GetModemIdRange, modemIdStr: 0,1,2,0"}},
        {Scene("Id=\"1\" ModemId=\"0,,,1\"", CNF1),
         {"Invalid modem ids, id size: 4", "Can not GetModemIdRange, modemIdStr: 0,,,1"}},
        {Scene(ok + " KeyMsg=\"0x10:0x20\" Type=\"1\"", ""),
         {"Invalid keyMsg, keyMsg: 0x10:0x20", "Can not GetMsgKey, keyMsg: 0x10:0x20",
          "LoadKeyMsg failed, sceneId: 1, modemIdRange: 7"}},
        {Scene(ok + " KeyMsg=\"1:2:3:4\" Type=\"1\"", ""),
         {"Invalid keyMsg, keyMsg: 1:2:3:4", "Can not GetMsgKey, keyMsg: 1:2:3:4",
          "LoadKeyMsg failed, sceneId: 1, modemIdRange: 7"}},
        {Scene(ok + " KeyMsg=\"0x10:0x20:0\" Type=\"1\"", ""),
         {"invalid triggerMsgKey: 0x10:0x20:0", "LoadKeyMsg failed, sceneId: 1, modemIdRange: 7"}},
        {Scene("Id=\"2\" ModemId=\"1\" KeyMsg=\"0x10:0x20:1\"", ""),
         {"Can not find scene type in msg filter file", "LoadKeyMsg failed, sceneId: 2, modemIdRange: 2"}},
        {Scene("Id=\"2\" ModemId=\"1\" KeyMsg=\"0x10:0x20:1\" Type=\"\"", CNF1),
         {"Can not find scene type in msg filter file", "LoadKeyMsg failed, sceneId: 2, modemIdRange: 2"}},
        {Scene(ok, ""), {"Can not find Msg node, configId: 0x10007"}},
        {Scene("Id=\"0x12\" ModemId=\"2\"", "<Other/>"), {"Can not find Msg node, configId: 0x120004"}},
        {Scene(ok, "<Msg AlarmId=\"1\" MsgType=\"0\"/>"), {"Can not find modeule ID in msg filter file"}},
        {Scene(ok, Msg("", "1", "0")), {"Can not find modeule ID in msg filter file"}},
        {Scene(ok, "<Msg ModuleId=\"1\" MsgType=\"0\"/>"), {"Can not find alarm ID in msg filter file"}},
        {Scene(ok, Msg("1", "", "0")), {"Can not find alarm ID in msg filter file"}},
        {Scene(ok, "<Msg ModuleId=\"1\" AlarmId=\"1\"/>"), {"Can not find alarm type in msg filter file"}},
        {Scene(ok, Msg("1", "1", "")), {"Can not find alarm type in msg filter file"}},
    };
    for (const auto &c : cases) {
        ConfigXmlParser parser;
        LogCapture capture;
        EXPECT_FALSE(LoadBody(parser, m_dir, c.scene)) << c.scene;
        // Compares the whole list, so an additional error fails the row as much as a missing one.
        EXPECT_EQ(ErrorTexts(capture), c.errors) << c.scene << DumpLines(capture);
    }
}

// Loading stops at the first bad Msg without rolling back. Scene 2 keeps alarm 0x2, fails on alarm
// 0x3 because its type is empty, and doesn't get to the CNF1 behind it; scene 1 stays complete.
TEST_F(ConfigLoadTest, FailedSceneKeepsWhatWasLoadedBeforeIt)
{
    std::string body = Scene("Id=\"1\" ModemId=\"0,1,2\"", CNF1 + IND10) +
                       Scene("Id=\"2\" ModemId=\"0\"", Msg("0x101", "0x2", "0") + Msg("0x101", "0x3", "") + CNF1) +
                       Scene("Id=\"3\" ModemId=\"0,1,2\"", CNF1);
    EXPECT_FALSE(LoadBody(m_parser, m_dir, body));
    EXPECT_EQ(Cnf(m_parser, 1, 7), Infos({{0x101, 0, 0x1}}));
    EXPECT_EQ(Ind(m_parser, 1, 7), Infos({{0x101, 1, 0x10}}));
    EXPECT_EQ(Cnf(m_parser, 2, 1), Infos({{0x101, 0, 0x2}})); // the Msg before the bad one
    EXPECT_TRUE(Cnf(m_parser, 3, 7).empty());                  // never reached
}

// Shows the order of steps for a key message: the scene is marked as triggered, the key is parsed
// and its type checked against 0, the indication is inserted, and then the scene type is read. A
// failure leaves the results of the earlier steps in place, but the key isn't registered for
// GetTriggerMsgInfo.
TEST_F(ConfigLoadTest, BadKeyMessageStillMarksTheSceneAsTriggered)
{
    struct Case {
        std::string attrs;
        bool keyInIndList;
    } cases[] = {
        {"Id=\"5\" ModemId=\"0\" KeyMsg=\"0x102:0x30\" Type=\"1\"", false},
        {"Id=\"5\" ModemId=\"0\" KeyMsg=\"0x102:0x30:0\" Type=\"1\"", false},
        {"Id=\"5\" ModemId=\"0\" KeyMsg=\"0x102:0x30:1\"", true}, // Type is checked after the insert
    };
    for (const auto &c : cases) {
        ConfigXmlParser parser;
        EXPECT_FALSE(LoadBody(parser, m_dir, Scene(c.attrs, CNF1))) << c.attrs;
        EXPECT_TRUE(parser.IsTriggerMsgByModem(5, 1)) << c.attrs;
        TriggerMsgInfo trigger = {0, 0, 0};
        EXPECT_FALSE(parser.GetTriggerMsgInfo(0x10200000030ull, trigger)) << c.attrs;
        EXPECT_EQ(Ind(parser, 5, 1), c.keyInIndList ? Infos({{0x102, 1, 0x30}}) : Infos({})) << c.attrs;
        // The scene has a valid Msg, but the key message is handled first and its failure ends the
        // scene before the Msg is read.
        EXPECT_TRUE(Cnf(parser, 5, 1).empty()) << c.attrs;
    }
}

// Problems in ConfigScenes are logged but don't fail the load. Id 200 fills the priority set and
// 201 the black list, in decimal or hex (0xC8 is 200); other ids are warned about, and a missing
// Id is taken as 0. An entry without SceneId is skipped and the next ones still count. Keys come
// out by ascending scene number, so listing 2 before 1 changes nothing.
TEST_F(ConfigLoadTest, ConfigScenesRules)
{
    struct Case {
        std::string configScenes;
        std::vector<ChrInfo> priority;
        std::vector<ChrInfo> blackList;
        std::vector<std::pair<LogLevel, std::string>> logs;
    } cases[] = {
        {"", {}, {}, {{LOG_WARN, "Can not find ConfigScenes node"}}},
        {"<ConfigScenes Id=\"200\"><ConfigScene SceneId=\"1\"/></ConfigScenes>", {{0x101, 1, 0x10}}, {}, {}},
        {"<ConfigScenes Id=\"0xC8\"><ConfigScene SceneId=\"0x1\"/></ConfigScenes>", {{0x101, 1, 0x10}}, {}, {}},
        {"<ConfigScenes Id=\"201\"><ConfigScene SceneId=\"2\"/><ConfigScene SceneId=\"1\"/></ConfigScenes>",
         {},
         {{0x101, 1, 0x10}, {0x102, 2, 0x21}, {0x102, 2, 0x22}},
         {}},
        {"<ConfigScenes Id=\"200\"/>", {}, {}, {{LOG_ERROR, "Can not find ConfigScene node"}}},
        {"<ConfigScenes Id=\"200\"><ConfigScene/><ConfigScene SceneId=\"\"/><ConfigScene SceneId=\"1\"/>"
         "</ConfigScenes>",
         {{0x101, 1, 0x10}},
         {},
         {{LOG_ERROR, "Can not find ConfigScene SceneId"}, {LOG_ERROR, "Can not find ConfigScene SceneId"}}},
        {"<ConfigScenes Id=\"202\"><ConfigScene SceneId=\"1\"/></ConfigScenes>",
         {},
         {},
         {{LOG_WARN, "invalid ConfigScene: 202, sceneId: 1"}}},
        {"<ConfigScenes><ConfigScene SceneId=\"1\"/></ConfigScenes>",
         {},
         {},
         {{LOG_WARN, "invalid ConfigScene: 0, sceneId: 1"}}},
        // Two elements of one set merge; a scene listed twice counts once.
        {"<ConfigScenes Id=\"200\"><ConfigScene SceneId=\"1\"/></ConfigScenes>"
         "<ConfigScenes Id=\"200\"><ConfigScene SceneId=\"1\"/><ConfigScene SceneId=\"2\"/></ConfigScenes>",
         {{0x101, 1, 0x10}, {0x102, 2, 0x21}, {0x102, 2, 0x22}},
         {},
         {}},
        // Other children are ignored.
        {"<ConfigScenes Id=\"200\"><Other SceneId=\"2\"/><ConfigScene SceneId=\"1\" X=\"y\"/></ConfigScenes>",
         {{0x101, 1, 0x10}},
         {},
         {}},
    };
    // Scene 1 contributes one indication and scene 2 two, so the returned keys show which of the
    // scenes a set really holds. CNF1 must not appear among them.
    const std::string scenes = Scene("Id=\"1\" ModemId=\"0,1,2\"", CNF1 + IND10) +
                               Scene("Id=\"2\" ModemId=\"0,1,2\"", Msg("0x102", "0x21", "2") + Msg("0x102", "0x22", "2"));
    for (const auto &c : cases) {
        ConfigXmlParser parser;
        LogCapture capture;
        EXPECT_TRUE(LoadBody(parser, m_dir, c.configScenes + scenes)) << c.configScenes;
        std::vector<std::pair<LogLevel, std::string>> logs;
        for (const auto &line : Lines(capture)) {
            logs.emplace_back(line.level, line.text);
        }
        // Compares records of every level here, since the warnings are part of the rules.
        EXPECT_EQ(logs, c.logs) << c.configScenes;
        EXPECT_EQ(Keys(parser, PRIORITY_CONFIG_TYPE), c.priority) << c.configScenes;
        EXPECT_EQ(Keys(parser, BLACK_LIST_CONFIG_TYPE), c.blackList) << c.configScenes;
    }
}

// Each id sets the bit of its own number, so "1,2" gives 2 + 4 = 6 and "3,4,5" gives 8 + 16 + 32 =
// 0x38. Repeated ids set the same bit again. Blanks around an id are ignored, and a leading 0
// doesn't mean octal. The limit of three applies to the number of ids in the text, not to distinct
// ones, so "0,1,2,0" fails.
TEST(ConfigModemIdRange, BuildsTheMaskFromUpToThreeIds)
{
    struct Case {
        std::string text;
        bool ok;
        uint8_t mask;
        std::string error;
    } cases[] = {
        {"0,1,2", true, 7, ""},
        {"2,1,0", true, 7, ""},
        {" 0 , 1 , 2 ", true, 7, ""},
        {"2", true, 4, ""},
        {"0", true, 1, ""},
        {"1,2", true, 6, ""},
        {"0,0", true, 1, ""},
        {"0x2", true, 4, ""},
        {"010", true, 0, ""},  // ten: no modem bit
        {"0,1,2,", true, 7, ""}, // a trailing comma adds nothing
        {",1", true, 3, ""},     // an empty id is modem 0
        {",,", true, 1, ""},
        {" ", true, 1, ""},
        {"a", true, 1, ""},      // not a number: 0
        {"7", true, 0x80, ""},
        {"3,4,5", true, 0x38, ""},
        {"8", true, 0, ""},      // ids above 7 select no modem
        {"31", true, 0, ""},
        {"32", true, 0, ""},     // no wrap onto modem 0
        {"33,34", true, 0, ""},
        {"255", true, 0, ""},
        {"-1", true, 0, ""},
        {"256", true, 0, ""},    // no cut to 8 bits that would make it modem 0
        {"257,2", true, 4, ""},
        {"0x100000001", true, 0, ""},
        {"", false, 0xAA, ""},
        {"0,1,2,0", false, 0xAA, "Invalid modem ids, id size: 4"},
        {"1,2,3,4,5", false, 0xAA, "Invalid modem ids, id size: 5"},
        {",,,", true, 1, ""},    // three empty ids: the trailing comma adds nothing
        {",,,,", false, 0xAA, "Invalid modem ids, id size: 4"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        // Starts from 0xAA, a value no successful row expects, so the refused rows show that the
        // mask is left alone on failure.
        uint8_t mask = 0xAA;
        EXPECT_EQ(ConfigXmlParser::GetModemIdRange(c.text, mask), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(mask, c.mask) << '"' << c.text << '"';
        if (c.error.empty()) {
            EXPECT_TRUE(capture.Entries().empty()) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(ErrorTexts(capture), std::vector<std::string>{c.error}) << '"' << c.text << '"';
        }
    }
}

// The key holds the module in the upper 32 bits and the alarm in the low ones: 0x102 and 0x30 give
// 0x10200000030. Oversized parts are cut first, so 0x1FFFFFFFF:0x12345:0x10001 becomes 0xFFFFFFFF,
// 0x2345 and 1. Parts that aren't numbers read as 0. A trailing colon adds no third part, so
// "0x10:0x20:" is refused.
TEST(ConfigMsgKey, ParsesThreePartsIntoTheKeyWithoutTheType)
{
    struct Case {
        std::string text;
        bool ok;
        uint64_t key;
        uint32_t moduleId;
        uint16_t almId;
        uint16_t msgType;
        std::string error;
    } cases[] = {
        {"0x10:0x20:1", true, 0x1000000020ull, 0x10, 0x20, 1, ""},
        {" 0x102 : 0x30 : 2 ", true, 0x10200000030ull, 0x102, 0x30, 2, ""},
        {"16:32:1", true, 0x1000000020ull, 16, 32, 1, ""},
        {"0x1FFFFFFFF:0x12345:0x10001", true, 0xFFFFFFFF00002345ull, 0xFFFFFFFF, 0x2345, 1, ""},
        {"0x10:0x20:0", true, 0x1000000020ull, 0x10, 0x20, 0, ""}, // type 0 is refused by the loader
        {"::1", true, 0, 0, 0, 1, ""},
        {"x:y:z", true, 0, 0, 0, 0, ""},
        {"", false, 9, 9, 9, 9, "keyMsg is empty"},
        {"0x10:0x20", false, 9, 9, 9, 9, "Invalid keyMsg, keyMsg: 0x10:0x20"},
        {"0x10:0x20:", false, 9, 9, 9, 9, "Invalid keyMsg, keyMsg: 0x10:0x20:"},
        {"1:2:3:4", false, 9, 9, 9, 9, "Invalid keyMsg, keyMsg: 1:2:3:4"},
        {"0x10,0x20,1", false, 9, 9, 9, 9, "Invalid keyMsg, keyMsg: 0x10,0x20,1"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        // Starts the outputs at 9, which no accepted row expects, so a value that wasn't written
        // shows up as a mismatch.
        uint64_t key = 9;
        uint32_t moduleId = 9;
        uint16_t almId = 9;
        uint16_t msgType = 9;
        EXPECT_EQ(ConfigXmlParser::GetMsgKey(c.text, key, moduleId, almId, msgType), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.text;
            EXPECT_EQ(moduleId, c.moduleId) << c.text;
            EXPECT_EQ(almId, c.almId) << c.text;
            EXPECT_EQ(msgType, c.msgType) << c.text;
            EXPECT_TRUE(capture.Entries().empty()) << c.text;
        } else {
            EXPECT_EQ(ErrorTexts(capture), std::vector<std::string>{c.error}) << c.text;
        }
    }
}

// Type 0 sends a message to the confirmation list and other types to the indication list. The
// input mixes the two kinds to show that each list keeps file order, and repeats alarm 0x10 to
// show that duplicates are kept.
TEST_F(ConfigLoadTest, MessagesGoToTheirListsInFileOrderAfterTheKeyMessage)
{
    std::string body = Scene("Id=\"1\" ModemId=\"0,1,2\" KeyMsg=\"0x102:0x30:1\" Type=\"5\"",
                             Msg("0x101", "0x10", "1") + Msg("0x101", "0x1", "0") + Msg("0x102", "0x21", "2") +
                                 Msg("0x101", "0x2", "0x0") + Msg("0x101", "0x3", "zero") +
                                 Msg("0x101", "0x10", "1") + Msg("0x101", "0x4", "0x10000"));
    EXPECT_TRUE(LoadBody(m_parser, m_dir, body));
    // The key message leads, followed by the Msg entries in the order they were written.
    EXPECT_EQ(Ind(m_parser, 1, 7),
              Infos({{0x102, 1, 0x30}, {0x101, 1, 0x10}, {0x102, 2, 0x21}, {0x101, 1, 0x10}}));
    // "0x0", a non-number and a type cut to 0 are confirmations.
    EXPECT_EQ(Cnf(m_parser, 1, 7), Infos({{0x101, 0, 0x1}, {0x101, 0, 0x2}, {0x101, 0, 0x3}, {0x101, 0, 0x4}}));
    TriggerMsgInfo trigger = {0, 0, 0};
    ASSERT_TRUE(m_parser.GetTriggerMsgInfo(0x10200000030ull, trigger));
    EXPECT_EQ(trigger.sceneId, 1u);
    EXPECT_EQ(trigger.modemIdRange, 7u);
    EXPECT_EQ(trigger.sceneType, 5u);
}

// Values too wide for their field lose the upper bits instead of being refused. Scene 65537 is
// 0x10001 and becomes 1, key alarm 0x10030 becomes 0x30, key type 0x20001 becomes 1 and scene type
// 0x1FF becomes 0xFF. The first Msg has type 0x10000, which is cut to 0 and so makes it a
// confirmation. -1 turns into all ones at each width.
TEST_F(ConfigLoadTest, NumbersAreCutToTheirFieldWidths)
{
    std::string body = Scene("Id=\"65537\" ModemId=\"0,1\" KeyMsg=\"0x1FFFFFFFF:0x10030:0x20001\" Type=\"0x1FF\"",
                             Msg("0x100000101", "0x10001", "0x10000") + Msg("-1", "-1", "-1"));
    EXPECT_TRUE(LoadBody(m_parser, m_dir, body));
    // Scene 1 (65537 cut).
    EXPECT_EQ(Cnf(m_parser, 1, 3), Infos({{0x101, 0, 0x1}}));
    EXPECT_EQ(Ind(m_parser, 1, 3), Infos({{0xFFFFFFFF, 1, 0x30}, {0xFFFFFFFF, 0xFFFF, 0xFFFF}}));
    TriggerMsgInfo trigger = {0, 0, 0};
    ASSERT_TRUE(m_parser.GetTriggerMsgInfo(0xFFFFFFFF00000030ull, trigger));
    EXPECT_EQ(trigger.sceneId, 1u);
    EXPECT_EQ(trigger.modemIdRange, 3u);
    EXPECT_EQ(trigger.sceneType, 0xFFu);
}

// A scene without a key message fails when it has no Msg; the key message alone is enough here,
// because it already fills the indication list.
TEST_F(ConfigLoadTest, KeyMessageSceneNeedsNoMsg)
{
    LogCapture capture;
    EXPECT_TRUE(LoadBody(m_parser, m_dir, Scene("Id=\"6\" ModemId=\"0,1,2\" KeyMsg=\"0x102:0x30:1\" Type=\"1\"", "")));
    EXPECT_EQ(Ind(m_parser, 6, 7), Infos({{0x102, 1, 0x30}}));
    EXPECT_TRUE(Cnf(m_parser, 6, 7).empty());
    EXPECT_TRUE(ErrorTexts(capture).empty()) << DumpLines(capture);
}

// The two key messages differ in type and spacing, but the lookup key is built from module and
// alarm alone, so they collide. The second scene gets a warning rather than an error: its trigger
// record is dropped, while its indication list and its triggered mark are still stored.
TEST_F(ConfigLoadTest, DuplicateKeyMessageStaysWithTheFirstScene)
{
    std::string body = Scene("Id=\"6\" ModemId=\"0,1,2\" KeyMsg=\"0x102:0x30:1\" Type=\"1\"", "") +
                       Scene("Id=\"9\" ModemId=\"2\" KeyMsg=\"0x102 : 0x30 : 2\" Type=\"3\"", CNF1);
    LogCapture capture;
    EXPECT_TRUE(LoadBody(m_parser, m_dir, body));
    EXPECT_EQ(CountExact(capture, "Duplicate triggerMsgKey, triggerMsgKey: 0x10200000030, sceneId: 9, modemIdRange: 4",
                         LOG_WARN),
              1u)
        << DumpLines(capture);
    TriggerMsgInfo trigger = {0, 0, 0};
    ASSERT_TRUE(m_parser.GetTriggerMsgInfo(0x10200000030ull, trigger));
    EXPECT_EQ(trigger.sceneId, 6u);
    EXPECT_EQ(trigger.modemIdRange, 7u);
    EXPECT_EQ(trigger.sceneType, 1u);
    EXPECT_EQ(Ind(m_parser, 9, 4), Infos({{0x102, 2, 0x30}}));
    EXPECT_TRUE(m_parser.IsTriggerMsgByModem(9, 4));
}

// Lists are stored by scene and mask, and "0,1,2" and "2,0,1" both give mask 7. The third element
// therefore appends to the lists of the first, including a second copy of CNF1, while scene 2 sits
// between them untouched.
TEST_F(ConfigLoadTest, SameSceneAndMaskShareListsAndALoadReplacesTheLastOne)
{
    std::string body = Scene("Id=\"1\" ModemId=\"0,1,2\"", CNF1) + Scene("Id=\"2\" ModemId=\"0\"", CNF1) +
                       Scene("Id=\"1\" ModemId=\"2,0,1\"", Msg("0x101", "0x2", "0") + CNF1);
    EXPECT_TRUE(LoadBody(m_parser, m_dir, body));
    EXPECT_EQ(Cnf(m_parser, 1, 7), Infos({{0x101, 0, 0x1}, {0x101, 0, 0x2}, {0x101, 0, 0x1}}));
    // The same file again (a driver started a second time) gives the same lists, not two copies.
    EXPECT_TRUE(LoadBody(m_parser, m_dir, body));
    EXPECT_EQ(Cnf(m_parser, 1, 7), Infos({{0x101, 0, 0x1}, {0x101, 0, 0x2}, {0x101, 0, 0x1}}));
    EXPECT_EQ(Cnf(m_parser, 2, 1), Infos({{0x101, 0, 0x1}}));
    // The new file has one indication for scene 1, so the old confirmations and all of scene 2
    // must be gone.
    EXPECT_TRUE(LoadBody(m_parser, m_dir, Scene("Id=\"1\" ModemId=\"0,1,2\"", IND10), "second.xml"));
    EXPECT_EQ(Cnf(m_parser, 1, 7), Infos({}));
    EXPECT_EQ(Ind(m_parser, 1, 7), Infos({{0x101, 1, 0x10}}));
    EXPECT_EQ(Cnf(m_parser, 2, 1), Infos({}));
}

// Scene 2 sits inside a Group and scene 4 under a second root, so neither may be loaded. Unknown
// elements and attributes, such as Note and Extra, are skipped without an error. Scene 3 keeps the
// message read before its empty Msg.
TEST_F(ConfigLoadTest, OnlyChildrenOfTheFirstRootAreRead)
{
    std::string content = "<?xml version=\"1.0\"?>\n<!-- c -->\n<Congfig>\n" + Scene("Id=\"1\" ModemId=\"0\"", CNF1) +
                          "<Group>" + Scene("Id=\"2\" ModemId=\"0\"", CNF1) + "</Group>\n" +
                          Scene("Id=\"3\" ModemId=\"0\" Extra=\"x\"", "<Note/>" + CNF1 + "<Msg/>") +
                          "</Congfig>\n<Congfig>" + Scene("Id=\"4\" ModemId=\"0\"", CNF1) + "</Congfig>\n";
    std::string path = m_dir.Write("two_roots.xml", content);
    tinyxml2::XMLDocument reference;
    ASSERT_EQ(reference.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS); // a second root is accepted
    LogCapture capture;
    EXPECT_FALSE(m_parser.LoadConfig(path)); // the empty Msg of scene 3 fails it
    EXPECT_EQ(ErrorTexts(capture), std::vector<std::string>{"Can not find modeule ID in msg filter file"});
    EXPECT_EQ(Cnf(m_parser, 1, 1), Infos({{0x101, 0, 0x1}}));
    EXPECT_TRUE(Cnf(m_parser, 2, 1).empty());
    EXPECT_EQ(Cnf(m_parser, 3, 1), Infos({{0x101, 0, 0x1}}));
    EXPECT_TRUE(Cnf(m_parser, 4, 1).empty());
}

// tinyxml2 decodes character references before the values are parsed: &#x31; is the digit 1 and
// &#44; a comma. The modem list thus reads "0 , 1", which is mask 3, and the module reads 0x101.
TEST_F(ConfigLoadTest, EntitiesAndWhiteSpaceInAttributes)
{
    std::string body = Scene("Id=\"&#x31;\" ModemId=\"0 &#44; 1\"", Msg("0x10&#x31;", "0x1", "0"));
    EXPECT_TRUE(LoadBody(m_parser, m_dir, body));
    EXPECT_EQ(Cnf(m_parser, 1, 3), Infos({{0x101, 0, 0x1}}));
}

// Checks that KIV_SYSROOT is put in front of the fixed path, and that a file placed there loads
// from the path returned.
TEST(ConfigPath, ServiceFileIsReadUnderTheSysroot)
{
    TempDir root;
    setenv("KIV_SYSROOT", root.Path().c_str(), 1);
    std::string path = ChrConfigFilePath();
    EXPECT_EQ(path, root.Path() + "/vendor/modem/modem_fw/tool_chrcfg/chr_msg_group.xml");
    std::error_code ec;
    // create_directories returns true only when it made something new, which holds because the
    // temporary root starts without a vendor directory.
    ASSERT_TRUE(std::filesystem::create_directories(root.Path() + "/vendor/modem/modem_fw/tool_chrcfg", ec));
    root.Write("vendor/modem/modem_fw/tool_chrcfg/chr_msg_group.xml", Doc(Scene("Id=\"1\" ModemId=\"0\"", CNF1)));
    ConfigXmlParser parser;
    EXPECT_TRUE(parser.LoadConfig(path));
    EXPECT_EQ(Cnf(parser, 1, 1), Infos({{0x101, 0, 0x1}}));
    // The environment belongs to the whole process, so it is cleared for later tests. The check
    // after it shows that the variable is looked up again on the next call.
    unsetenv("KIV_SYSROOT");
    EXPECT_EQ(ChrConfigFilePath(), "/vendor/modem/modem_fw/tool_chrcfg/chr_msg_group.xml");
}

// Loads the sample from the examples directory and checks its lists, triggers and key sets entry
// by entry, so a change to the sample needs a matching change in these tables. Its one duplicate
// key message is expected as a warning, not as an error.
TEST(ConfigExample, SampleConfigurationLoads)
{
    ConfigXmlParser parser;
    LogCapture capture;
    ASSERT_TRUE(parser.LoadConfig(std::string(KIV_EXAMPLES_DIR) + "/chr_msg_group.xml")) << DumpLines(capture);
    EXPECT_TRUE(ErrorTexts(capture).empty()) << DumpLines(capture);
    EXPECT_EQ(CountExact(capture, "Duplicate triggerMsgKey, triggerMsgKey: 0x10200000030, sceneId: 9, modemIdRange: 4",
                         LOG_WARN),
              1u);
    EXPECT_FALSE(parser.IsEmpty());

    // Scene 4 has two rows because it is configured for masks 1 and 3, and each mask has lists of
    // its own.
    struct Case {
        uint16_t sceneId;
        uint8_t range;
        std::vector<ChrInfo> cnf;
        std::vector<ChrInfo> ind;
    } cases[] = {
        {1, 7, {{0x101, 0, 0x1}, {0x101, 0, 0x2}, {0x101, 0, 0x3}}, {{0x101, 1, 0x10}, {0x102, 2, 0x21}}},
        {2, 7, {{0x101, 0, 0x3}}, {{0x102, 2, 0x22}}},
        {3, 7, {{0x101, 0, 0x2}}, {{0x101, 1, 0x10}, {0x101, 1, 0x10}}},
        {4, 1, {{0x101, 0, 0x1}}, {{0x101, 1, 0x10}}},
        {4, 3, {{0x101, 0, 0x2}, {0x101, 0, 0x3}}, {}},
        {5, 2, {{0x101, 0, 0x2}}, {}},
        {6, 7, {}, {{0x102, 1, 0x30}}},
        {7, 7, {{0x101, 0, 0x1}, {0x101, 0, 0x2}}, {{0x101, 1, 0x10}, {0x102, 2, 0x21}}},
        {8, 7, {{0x101, 0, 0x1}, {0x103, 0, 0x40}}, {}},
        {9, 4, {{0x101, 0, 0x1}}, {{0x102, 1, 0x30}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Cnf(parser, c.sceneId, c.range), c.cnf) << "scene " << c.sceneId << " mask " << int(c.range);
        EXPECT_EQ(Ind(parser, c.sceneId, c.range), c.ind) << "scene " << c.sceneId << " mask " << int(c.range);
    }
    struct Trigger {
        uint64_t key;
        uint16_t sceneId;
        uint8_t range;
        uint8_t type;
    } triggers[] = {{0x10200000030ull, 6, 7, 1}, {0x10100000010ull, 7, 7, 2}};
    // The key shared by scenes 6 and 9 must lead to scene 6, which comes first.
    for (const auto &t : triggers) {
        TriggerMsgInfo info = {0, 0, 0};
        ASSERT_TRUE(parser.GetTriggerMsgInfo(t.key, info));
        EXPECT_EQ(info.sceneId, t.sceneId);
        EXPECT_EQ(info.modemIdRange, t.range);
        EXPECT_EQ(info.sceneType, t.type);
    }
    for (uint8_t modem = 0; modem < 3; ++modem) {
        EXPECT_TRUE(parser.IsTriggerMsg(6, modem));
        EXPECT_TRUE(parser.IsTriggerMsg(7, modem));
        // Scene 9 is configured with mask 4, which is modem 2 alone. It counts as triggered even
        // though its key belongs to scene 6.
        EXPECT_EQ(parser.IsTriggerMsg(9, modem), modem == 2);
        EXPECT_FALSE(parser.IsTriggerMsg(1, modem));
    }
    // Priority: scenes 1 and 2 (4 has no mask-7 list); black list: scenes 1 and 3, ascending.
    EXPECT_EQ(Keys(parser, PRIORITY_CONFIG_TYPE), Infos({{0x101, 1, 0x10}, {0x102, 2, 0x21}, {0x102, 2, 0x22}}));
    // Repeated messages aren't merged across scenes: {0x101, 1, 0x10} comes once from scene 1 and
    // twice from scene 3.
    EXPECT_EQ(Keys(parser, BLACK_LIST_CONFIG_TYPE),
              Infos({{0x101, 1, 0x10}, {0x102, 2, 0x21}, {0x101, 1, 0x10}, {0x101, 1, 0x10}}));
}
