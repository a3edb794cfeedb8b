/*
 * Checks message nodes, trees and their factories on small hand-made records. Node and Link create
 * raw nodes and wire them, and TreeOver hangs them under a structure root and attaches the record
 * bytes, after which a test reads values, walks the tree or combines filters. Nodes handed to a
 * tree are deleted with it, so tests keep plain pointers to them while the tree lives; nodes built
 * without a tree are held in unique_ptr. Offsets and sizes are in bits from the start of the
 * record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "msgparser/msg_base_node.h"
#include "msgparser/msg_tree.h"

namespace {
// Nodes refer to these by address, as the copy test checks, so they sit at namespace scope and
// outlive the nodes of each test.
const ValueInfo CHAR_INFO{"char", 0};
const ValueInfo INT16_INFO{"INT16", 3};
const ValueInfo UINT16_INFO{"UINT16", 4};
const ValueInfo UINT32_INFO{"UINT32", 6};
const ValueInfo UINT64_INFO{"UINT64", 8};
const ValueInfo BOOL_INFO{"boolean", 9};
const ValueInfo POINTER_INFO{"pointer", 13};
const ValueInfo UNION_INFO{"IN_LINE_UNION", 20};
const ValueInfo STRUCT_INFO{"S", 23};

MsgNodeFactory &Factory()
{
    return MsgNodeFactory::GetInstance();
}

// The caller owns the result until it is linked below a tree's root; otherwise it belongs in a
// unique_ptr.
IMsgNode *Node(const ValueInfo *info, unsigned int offset, unsigned int size, NodeType type = NODE_TYPE_NORMAL)
{
    IMsgNode *node = Factory().CreateMsgBaseNode(type, info);
    node->SetNodeBitOffset(offset);
    node->SetNodeBitSize(size);
    return node;
}

// Sets the links in both directions: each child gets its parent, the parent gets the first child,
// and siblings are chained in list order. An empty list leaves the parent unchanged.
void Link(IMsgNode *parent, const std::vector<IMsgNode *> &children)
{
    IMsgNode *previous = nullptr;
    for (IMsgNode *child : children) {
        child->SetParentNode(parent);
        if (previous == nullptr) {
            parent->SetFirstChildNode(child);
        } else {
            previous->SetNextNode(child);
        }
        previous = child;
    }
}

// A tree over one record whose root (a structure of the record's size) holds the given members.
struct TreeOver {
    TreeOver(std::vector<unsigned char> bytes, const std::vector<IMsgNode *> &members) : record(std::move(bytes))
    {
        tree = MsgTreeFactory::GetInstance().CreateMsgTree();
        // bytes has been moved from by now, so the root's size and the buffer both come from
        // record. The root covers the whole record, 8 bits per byte.
        IMsgNode *root = Node(&STRUCT_INFO, 0, static_cast<unsigned int>(record.size() * 8));
        Link(root, members);
        tree->SetRootNode(root);
        tree->SetBuffer(record.data(), static_cast<unsigned int>(record.size()));
    }
    // Declared before tree so that it is destroyed after it: the tree was given a pointer into
    // these bytes.
    std::vector<unsigned char> record;
    std::shared_ptr<IMsgTree> tree;
};

// Counts CountedNode destructor calls. It is shared state, so a test has to reset it before use.
int g_deleted = 0;
class CountedNode : public MsgBaseNode {
public:
    CountedNode() : MsgBaseNode(NODE_TYPE_NORMAL, &UINT16_INFO) {}
    ~CountedNode() override { ++g_deleted; }
};
} // namespace

TEST(MsgNode, FilterInheritsFromTheNearestSetAncestor)
{
    std::unique_ptr<IMsgNode> grand(Node(&STRUCT_INFO, 0, 32));
    std::unique_ptr<IMsgNode> parent(Node(&STRUCT_INFO, 0, 32));
    std::unique_ptr<IMsgNode> child(Node(&UINT16_INFO, 0, 16));
    EXPECT_EQ(child->GetFilter(), 0xFFu);
    child->SetParentNode(parent.get());
    parent->SetParentNode(grand.get());
    // parent is still at the unset value 0xFF, so the lookup passes over it and child gets 0x05
    // from grand.
    grand->SetFilter(0x05);
    EXPECT_EQ(child->GetFilter(), 0x05u);
    parent->SetFilter(0x102); // only the low byte is kept
    EXPECT_EQ(parent->GetFilter(), 0x02u);
    EXPECT_EQ(child->GetFilter(), 0x02u);
}

TEST(MsgNode, IsAllNANeedsEveryNodeOfTheSubtreeAtZero)
{
    struct Case {
        unsigned int rootFilter;
        unsigned int firstFilter;
        unsigned int secondFilter;
        bool allNA;
    } cases[] = {
        {0, 0xFF, 0xFF, true}, {0, 0, 0, true}, {0, 0x01, 0xFF, false}, {0, 0xFF, 0x01, false},
        {0x01, 0, 0, false},   {0xFF, 0, 0, false},
    };
    // A member left at 0xFF takes the root's value, so {0, 0xFF, 0xFF} counts as all zero. {0xFF,
    // 0, 0} does not, because the root has no ancestor to inherit from and stays at 0xFF. A new
    // tree per case keeps filters from carrying over.
    for (const auto &c : cases) {
        TreeOver t({0, 0, 0, 0}, {Node(&UINT16_INFO, 0, 16), Node(&UINT16_INFO, 16, 16)});
        IMsgNode *root = t.tree->GetRootNode();
        root->SetFilter(c.rootFilter);
        root->GetFirstChildNode()->SetFilter(c.firstFilter);
        root->GetFirstChildNode()->GetNextNode()->SetFilter(c.secondFilter);
        EXPECT_EQ(root->IsAllNA(), c.allNA) << c.rootFilter << " " << c.firstFilter << " " << c.secondFilter;
    }
    std::unique_ptr<IMsgNode> leaf(Node(&UINT16_INFO, 0, 16));
    leaf->SetFilter(0);
    EXPECT_TRUE(leaf->IsAllNA());
}

TEST(MsgNode, TypeSizeSignednessAndStringFlag)
{
    // For a char array the type size is that of one element, 1, not the array's 8 bytes, and being
    // an array is what makes char a string. Structures, unions and nodes without type information
    // derive it from the bit size, rounded down: 100 bits give 12 bytes.
    struct Case {
        const ValueInfo *info;
        NodeType type;
        unsigned int bitSize;
        unsigned int typeSize;
        bool isSigned;
        bool isString;
    } cases[] = {
        {&CHAR_INFO, NODE_TYPE_ARRAY, 64, 1, true, true},  {&CHAR_INFO, NODE_TYPE_NORMAL, 8, 1, true, false},
        {&INT16_INFO, NODE_TYPE_NORMAL, 16, 2, true, false}, {&UINT64_INFO, NODE_TYPE_NORMAL, 64, 8, false, false},
        {&BOOL_INFO, NODE_TYPE_NORMAL, 8, 1, false, false},  {&POINTER_INFO, NODE_TYPE_NORMAL, 32, 4, false, false},
        {&UNION_INFO, NODE_TYPE_NORMAL, 48, 6, false, false}, {&STRUCT_INFO, NODE_TYPE_NORMAL, 100, 12, false, false},
        {nullptr, NODE_TYPE_NORMAL, 24, 3, false, false},
    };
    for (const auto &c : cases) {
        std::unique_ptr<IMsgNode> node(Node(c.info, 0, c.bitSize, c.type));
        EXPECT_EQ(node->GetTypeSize(), c.typeSize) << (c.info ? c.info->name : "none");
        EXPECT_EQ(node->IsSignedValue(), c.isSigned) << (c.info ? c.info->name : "none");
        EXPECT_EQ(node->IsStringValue(), c.isString) << (c.info ? c.info->name : "none");
    }
}

TEST(MsgNode, FactoryDefaultsAndNeutralArrayOperations)
{
    std::unique_ptr<IMsgNode> base(Factory().CreateMsgBaseNode(NODE_TYPE_BITS, &UINT16_INFO));
    EXPECT_EQ(base->GetNodeType(), NODE_TYPE_BITS);
    EXPECT_EQ(base->GetOwnFilter(), 0xFFu);
    EXPECT_EQ(base->GetArrayIndex(), 0xFFFFFFFFu);
    EXPECT_FALSE(base->IsValid());
    // A base node accepts the array setters but ignores them, so generic code can call them on any
    // node. The values passed differ from the defaults, which makes an accidental store visible.
    base->SetArrayIndex(3);
    base->SetArrayDimension({2});
    base->SetCtrlNode(base.get());
    EXPECT_EQ(base->GetArrayIndex(), 0xFFFFFFFFu);
    EXPECT_TRUE(base->GetArrayDimension().empty());
    EXPECT_EQ(base->GetCtrlNode(), nullptr);

    std::unique_ptr<IMsgNode> element(Factory().CreateMsgArrayChildNode(&UINT16_INFO));
    EXPECT_EQ(element->GetNodeType(), NODE_TYPE_NORMAL);
    EXPECT_EQ(element->GetArrayIndex(), 0xFFFFFFFFu);
}

TEST(MsgNode, NodeCopyIsShallowAndDropsTheControlNode)
{
    // No tree is involved, so each node has its own unique_ptr although they are linked. This
    // relies on a node's destructor leaving its parent and sibling alone.
    std::unique_ptr<IMsgNode> parent(Node(&STRUCT_INFO, 0, 64));
    std::unique_ptr<IMsgNode> ctrl(Node(&UINT16_INFO, 0, 16));
    std::unique_ptr<IMsgNode> array(Factory().CreateMsgArrayNode(NODE_TYPE_ARRAY, &UINT16_INFO));
    array->SetParentNode(parent.get());
    array->SetNextNode(ctrl.get());
    array->SetNodeName("arr");
    array->SetNodeBitSize(48);
    array->SetNodeBitOffset(16);
    array->SetFilter(0xFF);
    array->SetAliasFlag(true);
    array->SetArrayDimension({3, 1});
    // Set to a real node so that the null control node of the copy shows it was dropped, not
    // merely unset.
    array->SetCtrlNode(ctrl.get());
    std::unique_ptr<IMsgNode> copy(array->NodeCopy());
    EXPECT_EQ(copy->GetParentNode(), parent.get());
    EXPECT_EQ(copy->GetNextNode(), ctrl.get());
    EXPECT_STREQ(copy->GetNodeName(), "arr");
    EXPECT_EQ(copy->GetValueInfo(), &UINT16_INFO);
    EXPECT_EQ(copy->GetNodeBitSize(), 48u);
    EXPECT_EQ(copy->GetNodeBitOffset(), 16u);
    EXPECT_EQ(copy->GetOwnFilter(), 0xFFu);
    EXPECT_EQ(copy->GetNodeType(), NODE_TYPE_ARRAY);
    EXPECT_TRUE(copy->GetAliasFlag());
    EXPECT_EQ(copy->GetArrayDimension(), (std::vector<unsigned int>{3, 1}));
    EXPECT_EQ(copy->GetCtrlNode(), nullptr);

    std::unique_ptr<IMsgNode> element(Factory().CreateMsgArrayChildNode(&UINT16_INFO));
    element->SetArrayIndex(7);
    std::unique_ptr<IMsgNode> elementCopy(element->NodeCopy());
    EXPECT_EQ(elementCopy->GetArrayIndex(), 7u);
}

TEST(MsgTreeRead, NumbersAreLittleEndianAndSignExtendedBySignedType)
{
    // The bytes hold 0x1234, then 0xFFFE, then 0x00008001, low byte first. The boolean and the
    // pointer overlap on purpose at bit 64: one reads a single byte, the other four, and both
    // yield 1.
    TreeOver t({0x34, 0x12, 0xFE, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
               {Node(&UINT16_INFO, 0, 16), Node(&INT16_INFO, 16, 16), Node(&UINT32_INFO, 32, 32),
                Node(&BOOL_INFO, 64, 8), Node(&POINTER_INFO, 64, 32)});
    IMsgNode *u16 = t.tree->GetRootNode()->GetFirstChildNode();
    IMsgNode *i16 = u16->GetNextNode();
    IMsgNode *u32 = i16->GetNextNode();
    IMsgNode *boolean = u32->GetNextNode();
    IMsgNode *pointer = boolean->GetNextNode();
    unsigned long u = 0;
    long s = 0;
    ASSERT_TRUE(t.tree->GetValue(u16, u));
    EXPECT_EQ(u, 0x1234u);
    ASSERT_TRUE(t.tree->GetValue(i16, s));
    EXPECT_EQ(s, -2);
    // The unsigned overload returns the same two bytes without sign extension, even for a signed
    // type.
    ASSERT_TRUE(t.tree->GetValue(i16, u));
    EXPECT_EQ(u, 0xFFFEu);
    ASSERT_TRUE(t.tree->GetValue(u32, s)); // unsigned node: no sign extension
    EXPECT_EQ(s, 0x8001);
    ASSERT_TRUE(t.tree->GetValue(boolean, u));
    EXPECT_EQ(u, 1u);
    ASSERT_TRUE(t.tree->GetValue(pointer, u));
    EXPECT_EQ(u, 1u);
}

TEST(MsgTreeRead, BitFieldMembersReadLsbFirstWithOptionalSignExtension)
{
    // In the first case the bytes form 0xA000; shifted right by 13 this leaves binary 101, which
    // is 5 unsigned and 5 - 8 = -3 as a signed 3-bit number. The second field crosses a byte
    // boundary: 0x01FF >> 4 is 0x1F. The 64-bit case covers the full width, where a mask built by
    // shifting 1 by the size would be undefined. Sign extension follows the field's width here,
    // although the node's type is UINT16.
    struct Case {
        std::vector<unsigned char> bytes;
        unsigned int offset;
        unsigned int size;
        unsigned long unsignedValue;
        long signedValue;
    } cases[] = {
        {{0x00, 0xA0}, 13, 3, 5, -3},
        {{0xFF, 0x01}, 4, 5, 0x1F, -1},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, 0, 64, 0x8000000000000000UL, static_cast<long>(0x8000000000000000UL)},
        {{0x3C}, 2, 4, 0xF, -1},
        {{0x08}, 3, 1, 1, -1},
    };
    for (const auto &c : cases) {
        IMsgNode *member = Node(&UINT16_INFO, c.offset, c.size, NODE_TYPE_BITS);
        TreeOver t(c.bytes, {member});
        unsigned long u = 0;
        long s = 0;
        ASSERT_TRUE(t.tree->GetValue(member, u)) << c.offset;
        EXPECT_EQ(u, c.unsignedValue) << c.offset;
        ASSERT_TRUE(t.tree->GetValue(member, s)) << c.offset;
        EXPECT_EQ(s, c.signedValue) << c.offset;
    }
}

TEST(MsgTreeRead, ReadsOutsideTheRecordOrOfStructuresFail)
{
    IMsgNode *pastEnd = Node(&UINT16_INFO, 1, 16);    // ends one bit past the record
    IMsgNode *structure = Node(&UNION_INFO, 0, 16);
    IMsgNode *bitsPastEnd = Node(&UINT16_INFO, 14, 3, NODE_TYPE_BITS);
    IMsgNode *wideSigned = Node(&INT16_INFO, 8, 8);   // INT16 read of 2 bytes from the last byte
    IMsgNode *tooLong = Node(&UINT64_INFO, 0, 16);
    // The record has 16 bits. pastEnd needs 1 + 16 = 17 and bitsPastEnd 14 + 3 = 17, so both fail.
    // structure lies inside the record: it has no numeric value, yet its bytes can still be
    // fetched with GetBuffer.
    TreeOver t({0x01, 0x02}, {pastEnd, structure, bitsPastEnd, wideSigned, tooLong});
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    unsigned long u = 7;
    long s = 7;
    EXPECT_FALSE(t.tree->GetBuffer(pastEnd, data, length));
    EXPECT_FALSE(t.tree->GetValue(pastEnd, u));
    EXPECT_FALSE(t.tree->GetValue(pastEnd, s));
    EXPECT_FALSE(t.tree->GetValue(structure, u));
    EXPECT_FALSE(t.tree->GetValue(bitsPastEnd, u));
    EXPECT_FALSE(t.tree->GetValue(wideSigned, s));
    EXPECT_TRUE(t.tree->GetValue(tooLong, u)); // the node's own 2 bytes, not the type's 8
    EXPECT_EQ(u, 0x0201u);
    EXPECT_FALSE(t.tree->GetValue(nullptr, u));
    EXPECT_TRUE(t.tree->GetBuffer(structure, data, length));
    EXPECT_EQ(length, 2u);

    // Detaches the record; GetBuffer on structure, which worked just above, must now fail.
    t.tree->SetBuffer(nullptr, 0);
    EXPECT_FALSE(t.tree->GetValue(structure, s));
    EXPECT_FALSE(t.tree->GetBuffer(structure, data, length));
}

TEST(MsgTreeRead, CharArrayStopsAtTheFirstNulAndIsEscaped)
{
    IMsgNode *text = Node(&CHAR_INFO, 0, 32, NODE_TYPE_ARRAY);
    IMsgNode *number = Node(&UINT16_INFO, 0, 16);
    TreeOver t({'a', 'b', 0, 'c'}, {text, number});
    // The old content shows that a successful read replaces the string. The failed read of a
    // number below clears it.
    std::string value = "old";
    ASSERT_TRUE(t.tree->GetValue(text, value));
    EXPECT_EQ(value, "ab");
    EXPECT_FALSE(t.tree->GetValue(number, value));
    EXPECT_EQ(value, "");
}

TEST(EscapeJsonString, EscapesControlsQuotesSlashesAndStopsAtNul)
{
    // Slashes and 0x7F are escaped as well, though JSON does not demand it, while the UTF-8 bytes
    // C3 A9 pass through unchanged. The input with an inner NUL needs its explicit length of 7, or
    // the std::string itself would end after "ok".
    struct Case {
        std::string input;
        std::string output;
    } cases[] = {
        {std::string("a\"/\x01\xC3\xA9"), std::string("a\\\"\\/\\u0001\xC3\xA9")},
        {"\b\t\n\f\r\\", "\\b\\t\\n\\f\\r\\\\"},
        {std::string("\x1b\x7f\x1f", 3), "\\u001b\\u007f\\u001f"},
        {std::string("ok\0tail", 7), "ok"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EscapeJsonString(c.input), c.output);
    }
}

TEST(MsgTreeTraverse, DepthFirstIsPreorderAndHonoursStatuses)
{
    IMsgNode *unit = Node(&UINT16_INFO, 0, 16, NODE_TYPE_BITFIELD);
    IMsgNode *bitA = Node(&UINT16_INFO, 0, 3, NODE_TYPE_BITS);
    IMsgNode *bitB = Node(&UINT16_INFO, 3, 3, NODE_TYPE_BITS);
    Link(unit, {bitA, bitB});
    IMsgNode *after = Node(&UINT16_INFO, 16, 16);
    TreeOver t({0, 0, 0, 0}, {unit, after});
    std::vector<std::pair<IMsgNode *, unsigned int>> seen;
    // PROCESS_KEEP_DEPTH still visits the children but reports them at the unit's own depth, so
    // bitA and bitB arrive with 1 instead of 2.
    EXPECT_TRUE(t.tree->TraverseDepthFirst([&](IMsgNode &node, unsigned int depth) {
        seen.emplace_back(&node, depth);
        return node.GetNodeType() == NODE_TYPE_BITFIELD ? PROCESS_KEEP_DEPTH : PROCESS_CONTINUE;
    }));
    std::vector<std::pair<IMsgNode *, unsigned int>> expected = {
        {t.tree->GetRootNode(), 0}, {unit, 1}, {bitA, 1}, {bitB, 1}, {after, 1}};
    EXPECT_EQ(seen, expected);

    int calls = 0;
    EXPECT_FALSE(t.tree->TraverseDepthFirst([&calls](IMsgNode &, unsigned int) {
        return ++calls == 2 ? PROCESS_STOP : PROCESS_CONTINUE;
    }));
    EXPECT_EQ(calls, 2);

    calls = 0;
    // Skipping the children at the root ends the walk after one call, yet it counts as complete
    // and returns true, unlike PROCESS_STOP.
    EXPECT_TRUE(t.tree->TraverseDepthFirst([&calls](IMsgNode &, unsigned int) {
        ++calls;
        return PROCESS_SKIP_CHILDREN;
    }));
    EXPECT_EQ(calls, 1);

    auto empty = MsgTreeFactory::GetInstance().CreateMsgTree();
    EXPECT_FALSE(empty->TraverseDepthFirst([](IMsgNode &, unsigned int) { return PROCESS_CONTINUE; }));
}

TEST(MsgTreeTraverse, BreadthFirstGoesLevelByLevelFromTheStartOnly)
{
    IMsgNode *a = Node(&STRUCT_INFO, 0, 16);
    IMsgNode *b = Node(&UINT16_INFO, 16, 16);
    IMsgNode *a1 = Node(&UINT16_INFO, 0, 8);
    IMsgNode *a2 = Node(&UINT16_INFO, 8, 8);
    Link(a, {a1, a2});
    TreeOver t({0, 0, 0, 0}, {a, b});
    std::vector<IMsgNode *> seen;
    auto record = [&seen](IMsgNode &node) {
        seen.push_back(&node);
        return PROCESS_CONTINUE;
    };
    EXPECT_TRUE(t.tree->TraverseBreadthFirst(record));
    // b comes before a1 and a2; a depth-first walk would visit it last.
    EXPECT_EQ(seen, (std::vector<IMsgNode *>{t.tree->GetRootNode(), a, b, a1, a2}));
    seen.clear();
    EXPECT_TRUE(t.tree->TraverseBreadthFirst(record, a));
    // The sibling b is left out, since the walk covers the subtree below the start node and not
    // what follows it.
    EXPECT_EQ(seen, (std::vector<IMsgNode *>{a, a1, a2}));
    EXPECT_FALSE(t.tree->TraverseBreadthFirst(record, nullptr));
}

TEST(MsgTree, FilterIsTheOrOfEveryNode)
{
    IMsgNode *a = Node(&UINT16_INFO, 0, 16);
    IMsgNode *b = Node(&UINT16_INFO, 16, 16);
    TreeOver t({0, 0, 0, 0}, {a, b});
    t.tree->GetRootNode()->SetFilter(0x01);
    a->SetFilter(0x04);
    // b is unset and contributes the 0x01 it inherits from the root, giving 0x01 | 0x04 = 0x05.
    // Its raw 0xFF would have set every bit. A tree without a root reports 0xFF.
    EXPECT_EQ(t.tree->GetFilter(), 0x05u);
    t.tree->GetRootNode()->SetFilter(0);
    b->SetFilter(0);
    EXPECT_EQ(t.tree->GetFilter(), 0x04u);
    EXPECT_EQ(MsgTreeFactory::GetInstance().CreateMsgTree()->GetFilter(), 0xFFu);
}

TEST(MsgTree, DestroyingDeletesEveryReachableNodeOnce)
{
    g_deleted = 0;
    {
        auto tree = MsgTreeFactory::GetInstance().CreateMsgTree();
        IMsgNode *root = new CountedNode();
        std::vector<IMsgNode *> level1;
        for (int i = 0; i < 3; ++i) {
            IMsgNode *child = new CountedNode();
            Link(child, {new CountedNode(), new CountedNode()});
            level1.push_back(child);
        }
        Link(root, level1);
        tree->SetRootNode(root);
        tree->SetCacheFlag(true);
        EXPECT_TRUE(tree->GetCacheFlag());
    }
    // One root, three children and two leaves under each make 1 + 3 + 6 = 10. A lower count means
    // a leaked node, a higher one a double delete; the cache flag does not keep the nodes alive.
    EXPECT_EQ(g_deleted, 10);
}
