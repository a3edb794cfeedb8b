/*
 * Tests loading, caching and name lookup of the parser against small databases filled by each
 * test. CountingReader sits between parser and database and counts the queries, which shows what
 * is batched, what is cached and what fails before a query is made. A load first fetches the tree
 * row of the alarm id, then the names of its nodes, then the rows of nested types, and constructs
 * the tree last; the failure cases stop it at each of these steps. Log messages are read through a
 * capture that has to be in place before the call under test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_msg_parser.h"

using namespace MsgDbFixture;
using KivPlatform::LogCapture;

namespace {
using F = LayoutBuilder::Field;

// Counts the queries the parser makes.
class CountingReader : public ZeMsgDbRead {
public:
    // Counts calls, not ids, so a batch of many ids adds 1. The count goes up before the query is
    // passed on, which means that failing queries are counted too.
    bool LoadNodeTableByNodeIds(const std::unordered_set<unsigned int> &ids,
                                std::unordered_map<unsigned int, NodeTable> &rows) override
    {
        ++nodeLoads;
        return ZeMsgDbRead::LoadNodeTableByNodeIds(ids, rows);
    }
    // Serves both the lookup of a record by its alarm id and that of nested types by their ids, so
    // treeLoads is the sum of the two.
    bool LoadTreeByIds(const std::unordered_set<unsigned long> &ids, const std::string &idName, bool skipSerial,
                       std::unordered_map<unsigned int, TreeTable> &rows) override
    {
        ++treeLoads;
        return ZeMsgDbRead::LoadTreeByIds(ids, idName, skipSerial, rows);
    }
    int nodeLoads = 0;
    int treeLoads = 0;
};

// Keeps its own pointer to the reader so that a test can read the counters after handing it to the
// parser. The reader must stay declared before the parser, because members are initialised in that
// order and the parser is built from it.
struct ParserOn {
    explicit ParserOn(const std::string &path) : reader(std::make_shared<CountingReader>()), parser(reader)
    {
        EXPECT_TRUE(parser.Open(path));
    }
    std::shared_ptr<CountingReader> reader;
    ZeMsgParser parser;
};

// A record type of basic members only: tree 24, root node 100 "PLAIN", members "a" (UINT32), "b" (UINT16).
void AddPlainType(TestDb &db, unsigned long key, unsigned int rootTypeId = 24)
{
    db.AddNode(100, std::string("PLAIN"), -1);
    db.AddNode(101, std::string("a"), 6);
    db.AddNode(102, std::string("b"), 4);
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, rootTypeId, 0, 48});
    b.Add(root, F{101, 6, 0, 32});
    b.Add(root, F{102, 4, 32, 16});
    // The fixture compresses and stores the records under the given alarm id; a test that asks for
    // another id finds no row.
    db.AddTree(24, 100, key, false, b.Records());
}
} // namespace

TEST(ZeMsgParser, FreshParserHoldsTheFourteenBasicTypes)
{
    // No reader is needed for the basic types, since the constructor registers them. Without one,
    // whatever needs the database has to fail with a message instead of following the null
    // pointer.
    ZeMsgParser parser(nullptr);
    EXPECT_EQ(parser.GetValueInfoCount(), 14u);
    EXPECT_EQ(parser.GetNodeAttrCount(), 14u);
    EXPECT_EQ(parser.GetMsgTreeCount(), 0u);
    MsgNodeAttr attr;
    // A sample of the registered types. Their ids have gaps, so 14 entries reach up to id 22.
    struct Case {
        unsigned int id;
        const char *name;
    } cases[] = {{0, "char"}, {6, "UINT32"}, {9, "boolean"}, {14, "pointer_u64"}, {20, "IN_LINE_UNION"},
                 {22, "IN_LINE_STRUCT"}};
    for (const auto &c : cases) {
        ASSERT_TRUE(parser.GetMsgNodeAttrById(c.id, attr)) << c.id;
        EXPECT_STREQ(attr.typeName, c.name);
        // A basic type has a type name but no field name, because it is not a node of a record.
        EXPECT_EQ(attr.name, nullptr);
    }
    LogCapture capture;
    EXPECT_FALSE(parser.GetMsgNodeAttrById(10, attr)); // unnamed codes are not registered
    EXPECT_TRUE(capture.Contains("ZeMsgParser::Open LoadMsgNodeAttrById, m_zeMsgDbRead is nullptr", LOG_ERROR));
    EXPECT_FALSE(parser.Open("/tmp/x.db"));
    EXPECT_TRUE(capture.Contains("ZeMsgParser::Open fail, m_zeMsgDbRead is nullptr", LOG_ERROR));
    // One message covers both a missing reader and a key of 0; here the key is valid and the
    // reader is missing.
    EXPECT_FALSE(parser.LoadMsgTreeByAlarmId(0x5));
    EXPECT_TRUE(capture.Contains("ZeMsgParser::UpdateTreeInfo fail, m_zeMsgDbRead is nullptr or msgKey:0x5 is "
                                 "invalids", LOG_ERROR));
}

TEST(ZeMsgParser, AlarmIdZeroFailsWithoutTouchingTheDatabase)
{
    TestDb db("zero");
    // A loadable record is present, so the failure can only come from the key 0 and not from an
    // empty database.
    AddPlainType(db, 0x5);
    ParserOn p(db.Path());
    LogCapture capture;
    EXPECT_FALSE(p.parser.LoadMsgTreeByAlarmId(0));
    EXPECT_TRUE(capture.Contains("ZeMsgParser::UpdateTreeInfo fail, m_zeMsgDbRead is nullptr or msgKey:0x0 is "
                                 "invalids", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("ZeMsgParser::LoadMsgTreeByAlarmId fail, failed to UpdateTreeInfo, alarmId: 0x0",
                                 LOG_ERROR));
    // The key is checked before the first query, hence neither counter has moved.
    EXPECT_EQ(p.reader->treeLoads + p.reader->nodeLoads, 0);
}

TEST(ZeMsgParser, KeepsTheTreesOfOneAlarmIdAtATime)
{
    TestDb db("two");
    FillExampleDb(db);
    ParserOn p(db.Path());
    ASSERT_TRUE(p.parser.LoadMsgTreeByAlarmId(LinkFailureKey()));
    // The count after the first load is the baseline; loading the same alarm id again must add
    // nothing to it.
    int queries = p.reader->treeLoads + p.reader->nodeLoads;
    ASSERT_TRUE(p.parser.LoadMsgTreeByAlarmId(LinkFailureKey()));
    EXPECT_EQ(p.reader->treeLoads + p.reader->nodeLoads, queries);
    auto first = p.parser.GetMsgTreeByAlarmId(LinkFailureKey());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetRootNode()->GetNodeName(), "LINK_FAIL");

    LogCapture capture;
    // Loading a different alarm id clears the trees held so far. The logged number is the count
    // before clearing, and the new tree brings it back to 1.
    ASSERT_TRUE(p.parser.LoadMsgTreeByAlarmId(SceneKeyMsgKey()));
    EXPECT_TRUE(capture.Contains("ZeMsgParser::LoadMsgTreeByAlarmId, clear tree, current msgTree num: 1", LOG_INFO));
    EXPECT_EQ(p.parser.GetMsgTreeCount(), 1u);
    EXPECT_NE(p.parser.GetMsgTreeByAlarmId(SceneKeyMsgKey()), nullptr);
    EXPECT_EQ(p.parser.GetMsgTreeByAlarmId(LinkFailureKey()), nullptr);

    p.parser.Clear();
    // Only the lookup runs after the capture is emptied, so the message checked below must come
    // from that lookup and not from an earlier load.
    capture.Clear();
    EXPECT_EQ(p.parser.GetMsgTreeByAlarmId(SceneKeyMsgKey()), nullptr);
    EXPECT_TRUE(capture.Contains("ZeMsgParser::LoadMsgTreeByAlarmId fail, there is no msg tree of "
                                 "msgKey:0x10200010030", LOG_ERROR));
    // Clear drops the names and structures gathered by the loads, but the 14 basic types have to
    // be there afterwards, or the next load could not resolve its members.
    EXPECT_EQ(p.parser.GetValueInfoCount(), 14u);
    EXPECT_EQ(p.parser.GetNodeAttrCount(), 14u);
}

TEST(ZeMsgParser, BasicOnlyAndSelfReferencingTypesLoadNoNestedRows)
{
    TestDb db("basic");
    AddPlainType(db, 0x5);
    ParserOn p(db.Path());
    ASSERT_TRUE(p.parser.LoadMsgTreeByAlarmId(0x5));
    // The 14 basic types plus the record's own structure PLAIN.
    EXPECT_EQ(p.parser.GetValueInfoCount(), 15u);
    // The single query is the one for the alarm id. Members with basic types must not cause a
    // second one.
    EXPECT_EQ(p.reader->treeLoads, 1);
    EXPECT_EQ(p.reader->nodeLoads, 1); // all names in one batch

    // A member typed by the record's own tree id is no nested type.
    TestDb self("self");
    self.AddNode(100, std::string("SELF"), -1);
    self.AddNode(101, std::string("inner"), 100);
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 16});
    // Type 24 is the id of the tree being loaded. Treating it as nested would fetch the same row
    // again and show up as a second tree query.
    unsigned int inner = b.Add(root, F{101, 24, 0, 16});
    b.Add(inner, F{101, 4, 0, 16});
    self.AddTree(24, 100, 0x6, false, b.Records());
    ParserOn q(self.Path());
    ASSERT_TRUE(q.parser.LoadMsgTreeByAlarmId(0x6));
    EXPECT_EQ(q.reader->treeLoads, 1);
    EXPECT_EQ(q.parser.GetValueInfoCount(), 15u);
}

TEST(ZeMsgParser, NestedStructureNamesComeInOneMoreBatch)
{
    TestDb db("nested");
    FillExampleDb(db);
    ParserOn p(db.Path());
    ASSERT_TRUE(p.parser.LoadMsgTreeByAlarmId(WorkedExampleKey()));
    // One query by alarm id and one for the nested types, which are asked for together.
    EXPECT_EQ(p.reader->treeLoads, 2);
    EXPECT_EQ(p.parser.GetValueInfoCount(), 17u); // 14 basic + REC, ST, ARR_ELEM
    // The nested types' root names are not in the first batch and come one by one.
    EXPECT_EQ(p.reader->nodeLoads, 3);
}

TEST(ZeMsgParser, ResolvesNamesThroughTypeAndSecondTypeReferences)
{
    TestDb db("names");
    // Type -1 marks a row that names a structure, so its own name is the type name that other rows
    // get when they refer to it.
    db.AddNode(30, std::string("T_TYPE"), -1);
    // The third argument is the type reference and the fourth the second type reference; both lead
    // to row 30 here.
    db.AddNode(31, std::string("viaType"), 30, 30);
    db.AddNode(32, std::string("viaBasic"), 6);
    // Refers to a field row and not to a structure. The lookup has to go on from 31 to 30.
    db.AddNode(33, std::string("viaField"), 31);
    ParserOn p(db.Path());
    MsgNodeAttr attr;
    ASSERT_TRUE(p.parser.GetMsgNodeAttrById(32, attr));
    EXPECT_STREQ(attr.name, "viaBasic");
    EXPECT_STREQ(attr.typeName, "UINT32");
    // Type 6 is registered from the start, so one query for row 32 is enough.
    EXPECT_EQ(p.reader->nodeLoads, 1);
    ASSERT_TRUE(p.parser.GetMsgNodeAttrById(31, attr));
    EXPECT_STREQ(attr.name, "viaType");
    EXPECT_STREQ(attr.typeName, "T_TYPE");
    EXPECT_STREQ(attr.secondTypeName, "T_TYPE");
    ASSERT_TRUE(p.parser.GetMsgNodeAttrById(33, attr));
    EXPECT_STREQ(attr.name, "viaField");
    // The type name is passed on along the references, while the field's own name is not: the
    // result is T_TYPE and not viaType.
    EXPECT_STREQ(attr.typeName, "T_TYPE");
    int loads = p.reader->nodeLoads;
    ASSERT_TRUE(p.parser.GetMsgNodeAttrById(33, attr)); // cached now
    EXPECT_EQ(p.reader->nodeLoads, loads);
}

TEST(ZeMsgParser, RepeatedRowsAreDroppedAndKeepTheCachedNames)
{
    TestDb db("repeat");
    db.AddNode(40, std::string("first"), 6);
    ParserOn p(db.Path());
    std::unordered_map<unsigned int, NodeTable> scratch;
    ASSERT_TRUE(p.parser.ProcessNodeIds({40}, scratch));
    // Changes the row behind the parser's back, so that the cached name and the stored name can be
    // told apart.
    db.Exec("update t_msg_node set name = 'second' where id = 40;");
    LogCapture capture;
    ASSERT_TRUE(p.parser.ProcessNodeIds({40}, scratch));
    // The message shows the new name, which proves that the row was read again and then dropped in
    // favour of the cached one.
    EXPECT_TRUE(capture.Contains("ZeMsgParser::ProcessNodeIds, repeated nodeAttr.id: 40, name: second", LOG_INFO));
    MsgNodeAttr attr;
    ASSERT_TRUE(p.parser.GetMsgNodeAttrById(40, attr));
    EXPECT_STREQ(attr.name, "first");
    // ProcessNodeIds leaves the caller's map empty, so the same map can be passed to the next call
    // without old rows in it.
    EXPECT_TRUE(scratch.empty());
}

TEST(ZeMsgParser, NameReferenceCyclesAndDeepChainsFailTheLoad)
{
    TestDb db("cycle");
    db.AddNode(50, std::string("selfRef"), 50);
    // Rows 51 and 52 refer to each other. The lookup that starts at 51 goes to 52 and reports the
    // cycle when it comes back to 51.
    db.AddNode(51, std::string("a"), 52);
    db.AddNode(52, std::string("b"), 51);
    // A chain of 70 field rows, each typed by the next, ending in UINT32.
    for (unsigned int i = 0; i < 70; ++i) {
        // Row 100 refers to 101 and so on up to 169, which ends in UINT32. The chain has no cycle,
        // so only the depth limit can stop it: starting from 100, the 64th reference leads to id
        // 164, the one named in the message.
        db.AddNode(100 + i, "link" + std::to_string(i), i == 69 ? 6 : static_cast<int>(101 + i));
    }
    for (unsigned int i = 0; i < 10; ++i) {
        // The same construction with 10 rows, ids 200 to 209, stays below the limit and must
        // resolve.
        db.AddNode(200 + i, "short" + std::to_string(i), i == 9 ? 6 : static_cast<int>(201 + i));
    }
    struct Case {
        unsigned int id;
        const char *message;
    } cases[] = {
        {50, "ZeMsgParser::LoadMsgNodeAttrById fail, reference cycle at id: 50"},
        {51, "ZeMsgParser::LoadMsgNodeAttrById fail, reference cycle at id: 51"},
        {100, "ZeMsgParser::LoadMsgNodeAttrById fail, references deeper than 64, id: 164"},
    };
    for (const auto &c : cases) {
        // Each case gets a new parser, so nothing cached by an earlier case can shorten its chain.
        ParserOn p(db.Path());
        LogCapture capture;
        MsgNodeAttr attr;
        EXPECT_FALSE(p.parser.GetMsgNodeAttrById(c.id, attr)) << c.id;
        EXPECT_TRUE(capture.Contains(c.message, LOG_ERROR)) << capture.Dump();
        // The text stops before the id because the row whose reference failed differs from case to
        // case.
        EXPECT_TRUE(capture.Contains("ZeMsgParser::UpdateNodeAttr fail, failed to GetMsgNodeAttrById, id: ",
                                     LOG_ERROR));
    }
    ParserOn p(db.Path());
    MsgNodeAttr attr;
    ASSERT_TRUE(p.parser.GetMsgNodeAttrById(200, attr));
    // The type name comes from the end of the chain, nine rows further on.
    EXPECT_STREQ(attr.typeName, "UINT32");
}

TEST(ZeMsgParser, LoadFailuresNameTheirStep)
{
    struct Case {
        std::string name;
        std::function<void(TestDb &)> fill;
        std::vector<std::string> messages;
    } cases[] = {
        {"no_row", [](TestDb &db) { AddPlainType(db, 0x6); },
         {"ZeMsgParser::UpdateTreeInfo fail, failed to LoadTreeByIds, id name: alarm_id",
          "ZeMsgParser::LoadMsgTreeByAlarmId fail, failed to UpdateTreeInfo, alarmId: 0x5"}},
        {"no_names",
         [](TestDb &db) {
             LayoutBuilder b;
             b.Add(NONE, F{100, 24, 0, 8});
             // The tree row is found, but the node table is empty, so the load gets as far as the
             // names and stops there.
             db.AddTree(24, 100, 0x5, false, b.Records());
         },
         {"ZeMsgParser::ProcessNodeIds fail, failed to LoadNodeTableByNodeIds",
          "ZeMsgParser::UpdateTreeInfo fail, failed to ProcessNodeIds, alarmId: 0x5"}},
        {"root_is_field",
         [](TestDb &db) {
             // The root row refers to a basic type where a structure has -1. No structure name can
             // be taken from it, and the message prints null in its place.
             db.AddNode(100, std::string("field"), 6);
             LayoutBuilder b;
             b.Add(NONE, F{100, 24, 0, 8});
             db.AddTree(24, 100, 0x5, false, b.Records());
         },
         {"ZeMsgParser::GenerateStructValueInfo fail, failed to create ValueInfo, typeDesc.typeName: null, "
          "nodeId: 100",
          "ZeMsgParser::UpdateTreeInfo fail, failed to GenerateStructValueInfo, treeId: 24, nodeId: 100"}},
        {"nested_missing",
         [](TestDb &db) {
             db.AddNode(100, std::string("R"), -1);
             db.AddNode(101, std::string("inner"), 6);
             LayoutBuilder b;
             unsigned int root = b.Add(NONE, F{100, 24, 0, 8});
             // Type 40 has no tree row. The names of both nodes exist, so the load passes the
             // first batch and fails only when it asks for the nested type. The type id in the
             // record decides this, not the 6 in the row of node 101.
             b.Add(root, F{101, 40, 0, 8});
             db.AddTree(24, 100, 0x5, false, b.Records());
         },
         {"ZeMsgParser::ProcessSubTreeIds fail, failed to LoadTreeByIds, id name: id",
          "ZeMsgParser::UpdateTreeInfo fail, failed to ProcessSubTreeIds, alarmId: 0x5"}},
        {"nested_nameless",
         [](TestDb &db) {
             db.AddNode(100, std::string("R"), -1);
             db.AddNode(101, std::string("inner"), 6);
             LayoutBuilder b;
             unsigned int root = b.Add(NONE, F{100, 24, 0, 8});
             b.Add(root, F{101, 40, 0, 8});
             db.AddTree(24, 100, 0x5, false, b.Records());
             // Here the tree row of type 40 exists, but its root node 999 has no name row, so the
             // failure moves one step further, to the nested type's name.
             db.AddTreeBlob(40, 999, 0, false, std::nullopt);
         },
         {"ZeMsgParser::LoadMsgNodeAttrById fail, failed to LoadNodeTableByNodeIds",
          "ZeMsgParser::ProcessSubTreeIds fail, failed to GenerateStructValueInfo, treeId: 40, nodeId: 999"}},
        {"bad_serial",
         [](TestDb &db) {
             db.AddNode(100, std::string("R"), -1);
             // 59 bytes are one short of a record, so the element count is 59 / 60 = 0 and there
             // is no root to build from. This is noticed only in ConstructTree, after the names
             // have been resolved.
             db.AddTreeBlob(24, 100, 0x5, false, CompressSerial(std::vector<unsigned char>(59, 0xFF)));
         },
         {"ZeMsgParser::ConstructTree fail, eleCnt: 0 < 1 or treeSerial.buf is nullptr",
          "ZeMsgParser::LoadMsgTreeByAlarmId fail, failed to ConstructTree, alarmId: 0x5"}},
    };
    for (const auto &c : cases) {
        // Each case fills a database of its own, named after the case, so rows of one case cannot
        // satisfy the lookup of another.
        TestDb db(c.name);
        c.fill(db);
        ParserOn p(db.Path());
        LogCapture capture;
        EXPECT_FALSE(p.parser.LoadMsgTreeByAlarmId(0x5)) << c.name;
        for (const auto &message : c.messages) {
            EXPECT_TRUE(capture.Contains(message, LOG_ERROR)) << c.name << ": " << message << "\n" << capture.Dump();
        }
        // A failed load must not leave a partly built tree that a later lookup could return.
        EXPECT_EQ(p.parser.GetMsgTreeCount(), 0u);
    }
}

TEST(ZeMsgParserFactory, EveryAgentHasItsOwnReader)
{
    TestDb db("factory");
    AddPlainType(db, 0x5);
    auto first = ZeMsgParserFactory::GetInstance().CreateZeMsgAgent();
    auto second = ZeMsgParserFactory::GetInstance().CreateZeMsgAgent();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first, second);
    // Only the first agent is opened. If the two shared a reader, the second could load through
    // this connection as well, and the check below would notice.
    ASSERT_TRUE(first->Open(db.Path()));
    ASSERT_TRUE(first->LoadMsgTreeByAlarmId(0x5));
    LogCapture capture;
    EXPECT_FALSE(second->LoadMsgTreeByAlarmId(0x5)); // not opened: its own connection is missing
    // The reader logs the missing connection at info level, so a search at error level would not
    // find it.
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::ExecQuery fail, m_db is nullptr", LOG_INFO));
}
