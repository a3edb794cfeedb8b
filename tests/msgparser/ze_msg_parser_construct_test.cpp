/*
 * Tests how a parser turns a compressed run of 60-byte records into a tree of linked nodes. A test
 * describes its records with LayoutBuilder, and Built writes them with matching name rows into a
 * fresh database, opens a parser on it and loads the tree by alarm id. The load runs in Built's
 * constructor, so a test looks at ok before it touches the tree, and a log capture for a failing
 * load has to exist earlier. Sound layouts are checked for offsets, parents, names and control
 * links, broken ones for the log message of the step that refuses them. Two tests also call parser
 * methods directly on nodes made by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/msg_base_node.h"
#include "msgparser/msg_tree.h"
#include "msgparser/ze_msg_parser.h"

using namespace MsgDbFixture;
using KivPlatform::LogCapture;

namespace {
using F = LayoutBuilder::Field;
// The expected log text in BuildExpectingFailure spells this key as 0x5, so both have to change
// together.
constexpr unsigned long KEY = 0x5;

// A database for one record type (tree 24, root node 100 "R"): every other node id gets a field row
// "f<id>", every structure type id a tree row named "T<id>".
struct Built {
    // Derives the name rows from the records themselves, so a test states only its layout. ASSERT
    // macros return from the function and cannot be used in a constructor; the outcome is kept in
    // ok instead, and each test decides whether the load had to succeed.
    explicit Built(const std::vector<unsigned char> &serial, const std::string &name = "construct") : db(name)
    {
        std::set<unsigned int> nodeIds;
        std::set<unsigned int> typeIds;
        // Only whole records are read. With 130 bytes the offsets 0 and 60 pass, and 120 stops the
        // loop because 180 is past the end.
        for (size_t at = 0; at + 60 <= serial.size(); at += 60) {
            // Reads a little-endian 32-bit value. The top byte is cast before the shift because a
            // promoted int would be shifted into its sign bit for bytes from 0x80 up.
            auto word = [&serial, at](size_t offset) {
                return static_cast<unsigned int>(serial[at + offset]) | (serial[at + offset + 1] << 8) |
                       (serial[at + offset + 2] << 16) | (static_cast<unsigned int>(serial[at + offset + 3]) << 24);
            };
            // The node id sits at byte 32 of a record and the type id at byte 36. Sets drop
            // repeats, such as an array and its element template sharing one node id, so each id
            // gets a single row.
            nodeIds.insert(word(32));
            typeIds.insert(word(36));
        }
        // The root's row is written here with type -1, which marks a row that names a structure;
        // the loop below leaves out 100 so that it is not added twice.
        db.AddNode(100, std::string("R"), -1);
        for (unsigned int id : nodeIds) {
            // Ids below 24 get no row, which covers the id 0 used by bitfield units. The upper
            // bound lets a test provoke a failed name lookup with an id such as 5000000.
            if (id >= 24 && id != 100 && id < 4000000) { // larger ids stay nameless
                db.AddNode(id, "f" + std::to_string(id), 6);
            }
        }
        for (unsigned int id : typeIds) {
            // Tree 24 is the record itself and gets its row below, with the serial. Type 25, for
            // example, becomes tree row 25 whose root is node 925, named "T25". Field ids must
            // therefore stay clear of 900 plus a type id in use. Types below 24 get no row, which
            // is why type 10 stays unknown to the parser.
            if (id > 24 && id < 1000) {
                db.AddNode(900 + id, "T" + std::to_string(id), -1);
                db.AddTreeBlob(id, 900 + id, 0, false, std::nullopt);
            }
        }
        db.AddTreeBlob(24, 100, KEY, true, CompressSerial(serial));
        parser = std::make_shared<ZeMsgParser>(std::make_shared<ZeMsgDbRead>());
        EXPECT_TRUE(parser->Open(db.Path()));
        ok = parser->LoadMsgTreeByAlarmId(KEY);
        // Stays null after a failed load, so a test must assert ok before it follows this pointer.
        tree = ok ? parser->GetMsgTreeByAlarmId(KEY) : nullptr;
    }
    explicit Built(const LayoutBuilder &b) : Built(SerialBytes(b.Records())) {}
    // Walks the sibling chain from the first child, counting from 0. The result is null when the
    // index lies past the last child; node itself must not be null.
    IMsgNode *Child(IMsgNode *node, unsigned int index) const
    {
        IMsgNode *child = node->GetFirstChildNode();
        for (unsigned int i = 0; i < index && child != nullptr; ++i) {
            child = child->GetNextNode();
        }
        return child;
    }
    // Collects the direct children in sibling order. The pointers are borrowed from the tree and
    // must not be used after the Built object is gone. The walk ends only at a null link, so it
    // suits trees that loaded successfully.
    std::vector<IMsgNode *> Children(IMsgNode *node) const
    {
        std::vector<IMsgNode *> children;
        for (IMsgNode *child = node->GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
            children.push_back(child);
        }
        return children;
    }
    // Members are destroyed in reverse order, so the tree and the parser go before the database
    // they were loaded from.
    TestDb db;
    std::shared_ptr<ZeMsgParser> parser;
    std::shared_ptr<IMsgTree> tree;
    bool ok = false;
};

// Loads a layout that must be refused and checks the given messages plus the final one that
// LoadMsgTreeByAlarmId logs for a failed construction. The capture is created first because the
// load happens inside Built's constructor.
std::unique_ptr<Built> BuildExpectingFailure(const LayoutBuilder &b, const std::vector<std::string> &messages)
{
    LogCapture capture;
    auto built = std::make_unique<Built>(b);
    EXPECT_FALSE(built->ok);
    for (const auto &message : messages) {
        EXPECT_TRUE(capture.Contains(message, LOG_ERROR)) << message << "\n" << capture.Dump();
    }
    EXPECT_TRUE(capture.Contains("ZeMsgParser::LoadMsgTreeByAlarmId fail, failed to ConstructTree, alarmId: 0x5",
                                 LOG_ERROR));
    return built;
}
} // namespace

TEST(ZeMsgParserConstruct, BuildsNamedLinkedNodesFromTheSerial)
{
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 48});
    // The values are, in order, node id, type id, bit offset, bit size, node type, dimensions,
    // array index, filter and alias flag. NONE as array index means the node is not an array
    // element.
    b.Add(root, F{101, 6, 0, 32, 0, {}, NONE, 0x01, 1});
    b.Add(root, F{102, 4, 32, 16});
    Built built(b);
    ASSERT_TRUE(built.ok);
    IMsgNode *r = built.tree->GetRootNode();
    // The root's row names a structure, so the same string serves as node name and type name.
    EXPECT_STREQ(r->GetNodeName(), "R");
    EXPECT_STREQ(r->GetTypeName(), "R");
    // The structure's value info reports 23 as its basic type, not the tree id 24 stored in the
    // record.
    EXPECT_EQ(r->GetValueInfo()->basicType, 23u);
    EXPECT_TRUE(built.tree->GetCacheFlag());
    auto children = built.Children(r);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_STREQ(children[0]->GetNodeName(), "f101");
    // The record holds only type id 6; the name comes from the parser's own table of basic types,
    // as Built writes no row for it.
    EXPECT_STREQ(children[0]->GetTypeName(), "UINT32");
    EXPECT_EQ(children[0]->GetOwnFilter(), 0x01u);
    EXPECT_TRUE(children[0]->GetAliasFlag());
    EXPECT_EQ(children[1]->GetNodeBitOffset(), 32u);
    EXPECT_EQ(children[1]->GetParentNode(), r);
}

TEST(ZeMsgParserConstruct, ASerialOf130BytesHoldsTwoRecords)
{
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
    b.Add(root, F{101, 6, 0, 32});
    std::vector<unsigned char> serial = SerialBytes(b.Records());
    // Two records take 120 bytes, and the 10 bytes of 0xAB left over must not be read as the start
    // of a third.
    serial.resize(130, 0xAB);
    Built built(serial);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.Children(built.tree->GetRootNode()).size(), 1u);
}

TEST(ZeMsgParserConstruct, BasicArraysGetOneUnnamedElementPerPosition)
{
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 144});
    // The zero dimension is dropped, so {2, 0, 3} becomes {2, 3} and gives 6 elements of 16 bits,
    // which fill the 96 bits of the array. The elements are not in the serial; the parser makes
    // them.
    b.Add(root, F{101, 4, 32, 96, 1, {2, 0, 3}});
    Built built(b);
    ASSERT_TRUE(built.ok);
    IMsgNode *array = built.Child(built.tree->GetRootNode(), 0);
    EXPECT_EQ(array->GetArrayDimension(), (std::vector<unsigned int>{2, 3}));
    auto elements = built.Children(array);
    ASSERT_EQ(elements.size(), 6u);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(elements[i]->GetArrayIndex(), i);
        // Offsets count from the start of the record, not of the array: element 5 lies at 32 + 80
        // = 112.
        EXPECT_EQ(elements[i]->GetNodeBitOffset(), 32 + 16 * i);
        EXPECT_EQ(elements[i]->GetNodeBitSize(), 16u);
        EXPECT_EQ(elements[i]->GetNodeName(), nullptr);
        EXPECT_EQ(elements[i]->GetOwnFilter(), 0xFFu);
        EXPECT_EQ(elements[i]->GetParentNode(), array);
    }

    // The method works on the node alone, so a parser without a database reader is enough here.
    ZeMsgParser parser(nullptr);
    // No tree takes this node over, so the unique_ptr has to free it.
    std::unique_ptr<IMsgNode> manual(MsgNodeFactory::GetInstance().CreateMsgArrayNode(NODE_TYPE_ARRAY,
                                                                                      elements[0]->GetValueInfo()));
    // Set directly on the node, the zero is kept, unlike in the load above. The element count is 4
    // * 0 = 0, and the call has to fail rather than leave an array without elements.
    manual->SetArrayDimension({4, 0});
    LogCapture capture;
    EXPECT_FALSE(parser.CompleteBasicArrayLeafNodes(*manual));
    EXPECT_TRUE(capture.Contains("ZeMsgParser::CompleteBasicArrayLeafNodes fail, eleCnt: 0", LOG_ERROR));
}

TEST(ZeMsgParserConstruct, StructureArraysCopyTheTemplateWithItsMembersShifted)
{
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 352});
    // Three elements of 96 bits make 288 bits, which start at 64 and end with the record at 352.
    unsigned int array = b.Add(root, F{101, 25, 64, 288, 1, {3}});
    // The serial stores just element 0, marked by array index 0, and it serves as the template for
    // elements 1 and 2. Its members carry offsets from the start of the record, so a copy has to
    // shift them as well.
    unsigned int element = b.Add(array, F{101, 25, 64, 96, 0, {}, 0});
    b.Add(element, F{102, 6, 64, 32});
    // An array inside the template: its two elements are absent from the serial and must turn up
    // in every copy too.
    b.Add(element, F{103, 6, 96, 64, 1, {2}});
    Built built(b);
    ASSERT_TRUE(built.ok);
    auto elements = built.Children(built.Child(built.tree->GetRootNode(), 0));
    ASSERT_EQ(elements.size(), 3u);
    for (unsigned int i = 0; i < 3; ++i) {
        // For element 2 the shift is 192, so the element starts at 256 and the second entry of its
        // inner array at 128 + 192 = 320.
        unsigned int shift = 96 * i;
        EXPECT_EQ(elements[i]->GetArrayIndex(), i);
        EXPECT_EQ(elements[i]->GetNodeBitOffset(), 64 + shift);
        auto members = built.Children(elements[i]);
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0]->GetNodeBitOffset(), 64 + shift);
        EXPECT_EQ(members[0]->GetParentNode(), elements[i]);
        auto inner = built.Children(members[1]);
        ASSERT_EQ(inner.size(), 2u) << "inner array of element " << i;
        EXPECT_EQ(inner[1]->GetNodeBitOffset(), 128 + shift);
        EXPECT_EQ(inner[1]->GetParentNode(), members[1]);
        // A copy must own separate member nodes. If it shared those of element 0, shifting its
        // offsets would move the template too.
        if (i > 0) {
            EXPECT_NE(members[0], built.Children(elements[0])[0]);
        }
    }
}

TEST(ZeMsgParserConstruct, CopiedElementsKeepTheirControlNodes)
{
    // element { UINT32 cnt; UINT32 vals[2] (ctrl cnt); UINT32 outer[2] (ctrl top) } x 2, after UINT32 top.
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 352});
    unsigned int top = b.Add(root, F{101, 6, 0, 32});
    unsigned int array = b.Add(root, F{102, 25, 32, 320, 1, {2}});
    unsigned int element = b.Add(array, F{102, 25, 32, 160, 0, {}, 0});
    unsigned int cnt = b.Add(element, F{103, 6, 32, 32});
    unsigned int vals = b.Add(element, F{104, 6, 64, 64, 1, {2}});
    unsigned int outer = b.Add(element, F{105, 6, 128, 64, 1, {2}});
    // One control node lies inside the copied element and the other outside it, because a copy has
    // to treat the two differently.
    b.SetCtrl(vals, cnt);
    b.SetCtrl(outer, top);
    Built built(b);
    ASSERT_TRUE(built.ok);
    auto elements = built.Children(built.Child(built.tree->GetRootNode(), 1));
    ASSERT_EQ(elements.size(), 2u);
    IMsgNode *topNode = built.Child(built.tree->GetRootNode(), 0);
    for (IMsgNode *e : elements) {
        auto members = built.Children(e);
        ASSERT_EQ(members.size(), 3u);
        // The link must lead to the cnt of the same element; a plain copy of the pointer would
        // leave element 1 controlled by the count of element 0.
        EXPECT_EQ(members[1]->GetCtrlNode(), members[0]);
        // top is not part of the copied subtree, so both elements go on pointing to the one
        // original node.
        EXPECT_EQ(members[2]->GetCtrlNode(), topNode);
    }
}

TEST(ZeMsgParserConstruct, BitfieldUnitsAreNamedBySize)
{
    // Sizes are in bytes. Those without a tag, here 3 and 0, give a null pointer and not an empty
    // string.
    struct Case {
        unsigned int bytes;
        const char *name;
    } cases[] = {{1, "bitfield8"}, {2, "bitfield16"}, {4, "bitfield32"}, {8, "bitfield64"}, {3, nullptr},
                 {0, nullptr}};
    for (const auto &c : cases) {
        const char *name = ZeMsgParser::GetBitfieldTag(c.bytes);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.bytes;
        } else {
            EXPECT_STREQ(name, c.name);
        }
    }
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 40});
    // A unit of 16 bits is 2 bytes and so becomes "bitfield16". Its node id 0 has no row in the
    // database, so the name can only come from the size.
    unsigned int unit16 = b.Add(root, F{0, 4, 0, 16, 2});
    b.Add(unit16, F{101, 4, 0, 3, 3});
    // 24 bits are 3 bytes, for which there is no tag. The unit then stays nameless, but the load
    // still succeeds, although its type is UINT32.
    b.Add(root, F{0, 6, 16, 24, 2});
    Built built(b);
    ASSERT_TRUE(built.ok);
    EXPECT_STREQ(built.Child(built.tree->GetRootNode(), 0)->GetNodeName(), "bitfield16");
    EXPECT_EQ(built.Child(built.tree->GetRootNode(), 1)->GetNodeName(), nullptr);
}

TEST(ZeMsgParserConstruct, OutOfRangeIndexesFailWithTheirField)
{
    struct Case {
        // A pointer to member lets one loop spoil each of the four link fields in turn.
        unsigned int SerialMsgNode::*field;
        std::string message;
    } cases[] = {
        {&SerialMsgNode::firstChildIndexId, "ZeMsgParser::SetNodeRealtion fail, firstChildIndexId: 2, msgNodesSize: 2"},
        {&SerialMsgNode::parentIndexId, "ZeMsgParser::SetNodeRealtion fail, parentIndexId: 2, msgNodesSize: 2"},
        {&SerialMsgNode::nextIndexId, "ZeMsgParser::SetNodeRealtion fail, nextIndexId: 2, msgNodesSize: 2"},
        {&SerialMsgNode::ctrlIndexId, "ZeMsgParser::SetNodeRealtion fail, ctrlIndexId: 2, msgNodesSize: 2"},
    };
    for (const auto &c : cases) {
        LayoutBuilder b;
        unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
        unsigned int member = b.Add(root, F{101, 6, 0, 32});
        // The two records have indexes 0 and 1, so 2 is the smallest value out of range and
        // catches a bound check that is off by one.
        b.Record(member).*c.field = 2;
        // The failure is logged at each level on its way up, from the link that is wrong to the
        // construction of the tree.
        BuildExpectingFailure(b, {c.message, "ZeMsgParser::CompleteNodesRelationship fail, failed to SetNodeRealtion",
                                  "ZeMsgParser::ConstructTree fail, failed to CompleteNodesRelationship"});
    }
}

TEST(ZeMsgParserConstruct, MalformedRecordsAreRefused)
{
    struct Case {
        std::string name;
        // Each function builds its layout in an empty builder, so record indexes named in the
        // messages start at 0 for the root.
        std::function<void(LayoutBuilder &)> make;
        std::string message;
    } cases[] = {
        {"unknown type",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{101, 10, 0, 32}); },
         "ZeMsgParser::ConstructMsgNode fail, there is no node, typeId: 10"},
        {"node type 7",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{101, 6, 0, 32, 7}); },
         "ZeMsgParser::ConstructMsgNode fail, invalid nodeType: 7, nodeId: 101"},
        {"array without dimension",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{101, 6, 0, 32, 1}); },
         "ZeMsgParser::ConstructMsgNode fail, array without dimension, nodeId: 101"},
        {"missing name",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{5000000, 6, 0, 32}); },
         "ZeMsgParser::ConstructMsgNode fail, failed to GetMsgNodeAttrById, nodeId: 5000000"},
        {"next loops back",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
             unsigned int m = b.Add(root, F{101, 6, 0, 32});
             // Record 1 is reached first as the root's child and then again as its own sibling.
             // Following such a chain would never end.
             b.Record(m).nextIndexId = m;
         },
         "ZeMsgParser::CompleteNodesRelationship fail, index 1 is reached along two paths"},
        {"child is its own ancestor",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
             b.Record(root).firstChildIndexId = NONE;
             unsigned int m = b.Add(NONE, F{101, 25, 0, 32});
             unsigned int n = b.Add(m, F{102, 25, 0, 32});
             // Records 1 and 2 are now each other's first child, and nothing links them to the
             // root. The loop must be found even though a walk from the root would never meet it.
             b.Record(n).firstChildIndexId = m;
             b.Record(root).firstChildIndexId = NONE;
         },
         "ZeMsgParser::CompleteNodesRelationship fail, index links form a cycle"},
        {"two paths",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 64});
             unsigned int s = b.Add(root, F{101, 25, 0, 32});
             unsigned int m = b.Add(s, F{102, 6, 0, 32});
             unsigned int t = b.Add(root, F{103, 25, 32, 32});
             // Record 2 becomes the first child of both record 1 and record 3. A node with two
             // owners cannot be part of a tree.
             b.Record(t).firstChildIndexId = m;
         },
         "ZeMsgParser::CompleteNodesRelationship fail, index 2 is reached along two paths"},
        {"parents loop",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 64});
             unsigned int s = b.Add(root, F{101, 6, 0, 32});
             unsigned int t = b.Add(root, F{102, 6, 32, 32});
             // Both nodes are still reached as children of the root, so their parent links
             // contradict the child links. f101 comes first and is the one reported.
             b.Record(s).parentIndexId = t;
             b.Record(t).parentIndexId = s;
         },
         "ZeMsgParser::ConstructTree fail, parent link of f101 is not its enclosing node"},
        {"ctrl outside the tree",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 64});
             unsigned int arr = b.Add(root, F{101, 6, 0, 64, 1, {2}});
             unsigned int orphan = b.Add(NONE, F{102, 6, 0, 32});
             // The index is in range, so SetNodeRealtion accepts it. Only a check against the
             // nodes that hang from the root can tell that the control node is not among them.
             b.SetCtrl(arr, orphan);
         },
         "ZeMsgParser::ConstructTree fail, ctrl link of f101 leaves the tree"},
        {"parent outside the tree",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 64});
             unsigned int m = b.Add(root, F{101, 6, 0, 32});
             unsigned int orphan = b.Add(NONE, F{102, 6, 0, 32});
             // This index is in range as well; the parent link is refused because the node was
             // reached through the root.
             b.Record(m).parentIndexId = orphan;
         },
         "ZeMsgParser::ConstructTree fail, parent link of f101 is not its enclosing node"},
        {"root with a parent",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 64});
             // C++17 evaluates the right side of an assignment first, so the new record exists
             // before Record(root) yields the reference that is written to.
             b.Record(root).parentIndexId = b.Add(root, F{101, 6, 0, 32});
         },
         "ZeMsgParser::ConstructTree fail, the root has a parent or is an array element or a bitfield"},
        {"root is an element",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 64, 0, {}, 0}), F{101, 6, 0, 32}); },
         "ZeMsgParser::ConstructTree fail, the root has a parent or is an array element or a bitfield"},
        {"root is a bitfield unit",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 8, 2}), F{101, 2, 0, 3, 3}); },
         "ZeMsgParser::ConstructTree fail, the root has a parent or is an array element or a bitfield"},
        {"element outside an array",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 64}), F{101, 6, 0, 32, 0, {}, 1}); },
         "ZeMsgParser::ConstructTree fail, f101 is an element outside an array"},
        {"array member that is no element",
         [](LayoutBuilder &b) {
             unsigned int arr = b.Add(b.Add(NONE, F{100, 24, 0, 64}), F{101, 25, 0, 64, 1, {2}});
             // The array index is left at its default, so this child of an array does not say
             // which element it is.
             b.Add(arr, F{102, 6, 0, 32});
         },
         "ZeMsgParser::ConstructTree fail, f102 is an array member but no element"},
        {"huge basic array",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{101, 2, 0, 8, 1, {1000, 1000, 2}}); },
         "ZeMsgParser::CompleteBasicArrayLeafNodes fail, array expands past 1000000 nodes"},
        {"wrapping dimensions",
         [](LayoutBuilder &b) {
             // The product is 2 to the power of 48, which is 0 in 32 bits. The limit has to be
             // checked so that a wrapped product cannot pass as a small one.
             b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{101, 2, 0, 8, 1, {0x10000, 0x10000, 0x10000}});
         },
         "ZeMsgParser::CompleteBasicArrayLeafNodes fail, array expands past 1000000 nodes"},
        {"huge structure array",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
             // 600000 elements alone stay under the limit of 1000000, but each brings one member
             // along, which makes 1200000 nodes. The limit must count nodes, not elements.
             unsigned int arr = b.Add(root, F{101, 25, 0, 32, 1, {1000, 600}});
             unsigned int e = b.Add(arr, F{101, 25, 0, 16, 0, {}, 0});
             b.Add(e, F{102, 6, 0, 8});
         },
         "ZeMsgParser::CompleteArrayNode fail, tree expands past 1000000 nodes"},
        {"element offsets past 32 bits",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 32}), F{101, 6, 0xFFFFFF00U, 32, 1, {100}}); },
         "ZeMsgParser::CompleteBasicArrayLeafNodes fail, element bit offset overflows"},
        {"copy offsets past 32 bits",
         [](LayoutBuilder &b) {
             unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
             unsigned int arr = b.Add(root, F{101, 25, 0xFFFFFF00U, 32, 1, {3}});
             // Copies are 0x80 bits apart. Element 1 still fits at 0xFFFFFF80, while element 2
             // would start at 0x100000000, one past the largest 32-bit offset.
             unsigned int e = b.Add(arr, F{101, 25, 0xFFFFFF00U, 0x80, 0, {}, 0});
             b.Add(e, F{102, 6, 0xFFFFFF00U, 8});
         },
         "ZeMsgParser::CloneSubTree fail, bit offset overflows"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LayoutBuilder b;
        c.make(b);
        // The returned object is dropped at the end of the statement, before the next case builds
        // a database under the same name.
        BuildExpectingFailure(b, {c.message});
    }
}

TEST(ZeMsgParserConstruct, UnlinkedRecordsAreDroppedFromASoundTree)
{
    // Record 2 hangs nowhere; the tree holds the root and its member only (ASan checks nothing leaks).
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 32});
    b.Add(root, F{101, 6, 0, 32});
    b.Add(NONE, F{102, 6, 0, 32});
    Built built(b);
    ASSERT_TRUE(built.ok);
    // A loose record is no error in itself, in contrast to loose records that form a cycle, which
    // MalformedRecordsAreRefused expects to fail.
    EXPECT_EQ(built.Children(built.tree->GetRootNode()).size(), 1u);
}

TEST(ZeMsgParserConstruct, CloneSubTreeOutsideAConstructionOwnsNothingExtra)
{
    ZeMsgParser parser(nullptr);
    auto tree = MsgTreeFactory::GetInstance().CreateMsgTree();
    const ValueInfo info{"UINT32", 6};
    IMsgNode *root = MsgNodeFactory::GetInstance().CreateMsgBaseNode(NODE_TYPE_NORMAL, &info);
    IMsgNode *child = MsgNodeFactory::GetInstance().CreateMsgBaseNode(NODE_TYPE_NORMAL, &info);
    // The links are set by hand in both directions, as no construction runs that would complete
    // them.
    root->SetFirstChildNode(child);
    child->SetParentNode(root);
    child->SetNodeBitOffset(8);
    // From here on the tree is responsible for root and child, while the copy made below belongs
    // to neither this tree nor the parser.
    tree->SetRootNode(root);
    // The shift of 16 is added to every node of the subtree, so the root goes from 0 to 16 and the
    // child from 8 to 24.
    IMsgNode *copy = parser.CloneSubTree(*tree, root, 16);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetNodeBitOffset(), 16u);
    ASSERT_NE(copy->GetFirstChildNode(), nullptr);
    EXPECT_NE(copy->GetFirstChildNode(), child);
    EXPECT_EQ(copy->GetFirstChildNode()->GetNodeBitOffset(), 24u);
    EXPECT_EQ(copy->GetFirstChildNode()->GetParentNode(), copy);
    auto second = MsgTreeFactory::GetInstance().CreateMsgTree();
    second->SetRootNode(copy); // frees the copies
}
