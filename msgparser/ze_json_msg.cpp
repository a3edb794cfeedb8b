/*
 * Turns binary records into JSON text, using the layout tree that the parser supplies for a
 * message key. Rendering has two passes: the first lists the nodes that apply to the record,
 * dropping filtered subtrees and array elements beyond the element count, and the second writes
 * that list, deriving brackets from the change in depth between entries. For one chosen tree the
 * list is reused while the counts stay the same. The array depth, level stack and lists are shared
 * by the methods, so one object handles one record at a time.
 */
#include "msgparser/ze_json_msg.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "msgparser/msg_base_node.h"
#include "msgparser/ze_msg_parser.h"
#include "utils/kiv_logger.h"

namespace {
// The seven tokens of the text; single characters, appended without building strings.
constexpr char COMMA = ',';
constexpr char COLON = ':';
constexpr char QUOTE = '"';
constexpr char LEFT_BRACE = '{';
constexpr char RIGHT_BRACE = '}';
constexpr char LEFT_BRACKET = '[';
constexpr char RIGHT_BRACKET = ']';
constexpr unsigned int CHR_NODE_FILTER = 1;
// Codes above this one are structures (IN_LINE_STRUCT and BASIC_TYPE_STRUCT).
constexpr unsigned int MAX_NON_STRUCT_CODE = 21;
// The longest 64-bit decimal, -9223372036854775808, takes 20 characters, so to_chars does not run
// out of room.
constexpr size_t NUMBER_TEXT_SIZE = 24;
constexpr size_t OUTPUT_RESERVE = 256;

// Matches the %llx in the log lines, which expects unsigned long long.
unsigned long long Key(unsigned long msgKey)
{
    return static_cast<unsigned long long>(msgKey);
}

// Passing a null pointer for %s is undefined, so log lines send optional names through here.
const char *OrNull(const char *text)
{
    return text == nullptr ? "null" : text;
}

template <typename T>
void AppendNumber(T value, std::string &out)
{
    char text[NUMBER_TEXT_SIZE];
    auto result = std::to_chars(text, text + sizeof(text), value);
    // No NUL is written by to_chars, so the length comes from the end pointer.
    out.append(text, static_cast<size_t>(result.ptr - text));
}
} // namespace

ZeJsonMsg::ZeJsonMsg(std::shared_ptr<ZeMsgParser> zeMsgParser) : m_zeMsgParser(std::move(zeMsgParser)) {}

ZeJsonMsg::~ZeJsonMsg()
{
    ReleasePlaceholders();
    m_zeMsgParser.reset();
}

void ZeJsonMsg::ReleasePlaceholders()
{
    // A renderer kept for one tree keeps its node list for the next record; any other drops it,
    // so no pointer into a tree outlives the rendering (an empty array's element is a mark).
    if (m_keptFor == nullptr) {
        m_nodeList.clear();
    }
}

bool ZeJsonMsg::Open(const std::string &dbPath)
{
    if (m_zeMsgParser == nullptr) {
        KIV_LOGE("ZeJsonMsg::Open failed, m_zeMsgParser is nullptr, dbPath: %s", dbPath.c_str());
        return false;
    }
    return m_zeMsgParser->Open(dbPath);
}

// The tree has to be loaded before it can be asked for. Nothing is cleared here; the methods below
// that call this one clear the parser when they are done, after a failure too.
std::shared_ptr<IMsgTree> ZeJsonMsg::GetMsgTree(unsigned long msgKey)
{
    if (m_zeMsgParser == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetMsgTree Fail, m_zeMsgParser is nullptr");
        return nullptr;
    }
    if (!m_zeMsgParser->LoadMsgTreeByAlarmId(msgKey)) {
        KIV_LOGE("ZeJsonMsg::GetMsgTree Fail, failed to LoadMsgTreeByAlarmId");
        return nullptr;
    }
    return m_zeMsgParser->GetMsgTreeByAlarmId(msgKey);
}

// Fetches the tree, renders one record and clears the parser on both outcomes. The local shared
// pointer keeps the tree alive until the method returns.
bool ZeJsonMsg::GetJsonContent(unsigned long msgKey, const unsigned char *buffer, unsigned int bufferLen,
                               std::string &jsonText)
{
    if (m_zeMsgParser == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetJsonContent fail, m_zeMsgParser is nullptr, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    m_arrayDepth = 0;
    std::shared_ptr<IMsgTree> tree = GetMsgTree(msgKey);
    if (tree == nullptr || tree->GetRootNode() == nullptr) {
        m_zeMsgParser->Clear();
        KIV_LOGE("ZeJsonMsg::GetJsonContent fail, failed to GetMsgTree or rootNode is nullptr, msgKey: 0x%llx",
                 Key(msgKey));
        return false;
    }
    bool ok = RenderTree(msgKey, *tree, buffer, bufferLen, jsonText);
    m_zeMsgParser->Clear();
    return ok;
}

// Replaces jsonText only when there is text to deliver, so a failure leaves the caller's string as
// it was. The order of the checks matters: a record that is filtered out as a whole is accepted
// before its length is looked at.
bool ZeJsonMsg::RenderTree(unsigned long msgKey, IMsgTree &tree, const unsigned char *buffer, unsigned int bufferLen,
                           std::string &jsonText)
{
    m_arrayDepth = 0;
    IMsgNode *root = tree.GetRootNode();
    if (root == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetJsonContent fail, failed to GetMsgTree or rootNode is nullptr, msgKey: 0x%llx",
                 Key(msgKey));
        return false;
    }
    if (root->IsAllNA()) {
        KIV_LOGI("ZeJsonMsg::GetJsonContent, the msg does not need to be uploaded, msgKey: 0x%llx", Key(msgKey));
        // Success without text: jsonText is not touched, so a caller can recognise this case only
        // if it passed in a known value, such as an empty string.
        return true;
    }
    if (root->GetFirstChildNode() == nullptr) {
        // A structure without members gives {} for an empty record; bytes that no member describes
        // are an error.
        if (bufferLen == 0) {
            KIV_LOGI("ZeJsonMsg::GetJsonContent, msgStruct is empty, msgKey: 0x%llx", Key(msgKey));
            jsonText = {LEFT_BRACE, RIGHT_BRACE};
            return true;
        }
        KIV_LOGE("ZeJsonMsg::GetJsonContent, msgStruct is empty, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    // Only a record shorter than the root's size is refused; a longer one is accepted.
    unsigned int struSize = root->GetTypeSize();
    if (struSize > bufferLen) {
        KIV_LOGE("ZeJsonMsg::GetJsonContent, bufferLen is smaller than struSize, struSize: %u, bufferLen: %u, "
                 "msgKey: 0x%llx", struSize, bufferLen, Key(msgKey));
        return false;
    }
    KIV_LOGD("ZeJsonMsg::GetJsonContent, msgKey: 0x%llx, bufferLen is %u, struSize is %u", Key(msgKey), bufferLen,
             struSize);
    tree.SetBuffer(buffer, bufferLen);
    // Built apart from jsonText, so a rendering that fails halfway hands out no partial text.
    std::string out;
    out.reserve(OUTPUT_RESERVE);
    bool ok = ConvertTreeToText(tree, out);
    // The record belongs to the caller; a tree kept for later records must not point at it.
    tree.SetBuffer(nullptr, 0);
    if (!ok) {
        KIV_LOGE("ZeJsonMsg::GetJsonContent, failed to ConvertTreeToText, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    jsonText = std::move(out);
    return true;
}

// What the children of parent have in common: read once for all of them.
void ZeJsonMsg::ReadParentFacts(IMsgNode *parent, const IMsgTree &tree, ParentFacts &facts)
{
    // A char array is written as one string, so its control node is ignored and no count is read
    // for it.
    facts.node = parent;
    facts.charArray = IsCharArrayMsgNode(*parent);
    facts.ctrl = facts.charArray ? nullptr : parent->GetCtrlNode();
    if (facts.ctrl == nullptr) {
        return;
    }
    CountRead got;
    ReadCount(tree, facts.ctrl, got);
    facts.read = got.read;
    facts.negative = got.negative;
    facts.count = got.count;
    // Recorded even when the read failed, so that ListStillHolds can compare that outcome as well.
    m_countsRead.push_back(got);
}

void ZeJsonMsg::ReadCount(const IMsgTree &tree, IMsgNode *ctrl, CountRead &got)
{
    got.ctrl = ctrl;
    got.count = 0;
    got.read = false;
    got.negative = false;
    // The count is read with the control field's own signedness: an unsigned count is never negative.
    if (ctrl->IsSignedValue()) {
        long signedCount = 0;
        got.read = tree.GetValue(ctrl, signedCount);
        // A negative count is kept as the flag plus 0, since the unsigned count cannot hold it.
        got.negative = signedCount < 0;
        got.count = got.negative ? 0 : static_cast<unsigned long>(signedCount);
    } else {
        got.read = tree.GetValue(ctrl, got.count);
    }
}

// Names the tree whose node list may be reused; null turns reuse off. The tree is recognised by
// its address and the list points at its nodes, so the caller must keep it alive and unchanged
// between records and call this again when another tree takes its place. Resetting the flag forces
// a fresh walk for the next record.
void ZeJsonMsg::KeepListsFor(const IMsgTree *tree)
{
    m_keptFor = tree;
    m_listKept = false;
}

// The walk is decided by the tree and by the element counts it reads, in the order it reads
// them: when every count reads as before, the walk would list exactly the same nodes again.
bool ZeJsonMsg::ListStillHolds(const IMsgTree &tree) const
{
    if (!m_listKept || m_keptFor != &tree) {
        return false;
    }
    // The new record must already be attached, because the counts are read from it. If the counts
    // were 3 and 0 before and are 3 and 1 now, the second one differs and forces a new walk. A
    // walk that read no counts passes at once.
    for (const CountRead &before : m_countsRead) {
        CountRead now;
        ReadCount(tree, before.ctrl, now);
        if (now.read != before.read || now.negative != before.negative || now.count != before.count) {
            return false;
        }
    }
    return true;
}

// Decides what the walk does with one node: list it and descend (continue), leave it out but visit
// its children at the same depth (keep-depth), drop it with its subtree (skip), or fail the record
// (stop). The order of the tests counts: an invalid node stops the walk even when its filter is 0.
ProcessStatus ZeJsonMsg::JudgeNode(IMsgNode &node, const IMsgTree &tree, unsigned int depth, unsigned int filter,
                                   const ParentFacts *known, NodeList &nodeList)
{
    if (!node.IsValid()) {
        return PROCESS_STOP;
    }
    // All-NA needs the effective filter 0; any other one settles it without the walk below.
    if (filter == 0 && node.IsAllNA()) {
        return PROCESS_SKIP_CHILDREN;
    }
    // A bit-field unit gets no entry of its own; its members appear at the unit's depth, as if
    // they belonged directly to the structure around it.
    if (node.GetNodeType() == NODE_TYPE_BITFIELD) {
        return PROCESS_KEEP_DEPTH;
    }
    IMsgNode *parent = node.GetParentNode();
    if (parent == nullptr) {
        return PROCESS_CONTINUE;
    }
    ParentFacts own;
    // Facts that were not handed in, or that describe another node, are replaced by facts read for
    // this node's own parent.
    if (known == nullptr || known->node != parent) {
        ReadParentFacts(parent, tree, own);
        known = &own;
    }
    // The elements are already covered by the one string written for the array.
    if (known->charArray) {
        return PROCESS_SKIP_CHILDREN;
    }
    if (known->ctrl == nullptr) {
        return PROCESS_CONTINUE;
    }
    if (!known->read) {
        KIV_LOGE("ZeJsonMsg::JudgeNode Fail, failed to GetValue, nodeName: %s", OrNull(known->ctrl->GetNodeName()));
        return PROCESS_STOP;
    }
    bool negative = known->negative;
    unsigned long count = known->count;
    unsigned int index = node.GetArrayIndex();
    // With count 3, indexes 0 to 2 are covered and index 3 is skipped. A child with the invalid
    // index is no element and is not skipped for the count. A negative count covers nothing, yet
    // element 0 stays listed.
    bool coversIndex = !negative && count > index;
    if (!coversIndex && index != 0 && index != INVALID_ARRAY_INDEX) {
        return PROCESS_SKIP_CHILDREN;
    }
    if (index == 0 && !negative && count == 0) {
        // The array's empty element: it writes nothing but keeps the array open until it closes.
        nodeList.push_back(ListedNode{nullptr, depth, filter, true});
        return PROCESS_SKIP_CHILDREN;
    }
    return PROCESS_CONTINUE;
}

// Called with the depth of the node whose children start. If the innermost open array sits at that
// depth, its '[' was written with its key and no '{' is due. The array depth is tested too,
// because the bottom entry of the level stack is 0 even with no array open.
void ZeJsonMsg::PrintLeftBrackets(unsigned int level, unsigned int arrayLevel, std::string &out) const
{
    if (level == arrayLevel && m_arrayDepth != 0) {
        return;
    }
    out += LEFT_BRACE;
}

// Mirrors PrintLeftBrackets: the level of the innermost open array closes with ']' and is popped,
// any other closes with '}'. Testing the array depth keeps the bottom entry from being taken for
// an array.
void ZeJsonMsg::PrintRightBrackets(unsigned int level, std::vector<unsigned int> &levelStack, std::string &out)
{
    if (!levelStack.empty() && levelStack.back() == level && m_arrayDepth > 0) {
        levelStack.pop_back();
        --m_arrayDepth;
        out += RIGHT_BRACKET;
        return;
    }
    out += RIGHT_BRACE;
}

// A structure or array whose key was just written and after which no member or element follows.
bool ZeJsonMsg::OpensEmptyContainer(const NodeList &nodeList, size_t index) const
{
    // The list is in depth-first order, so a listed child would be the very next entry and lie
    // deeper. Depths 1, 1 mean that the first is empty; depths 1, 2 mean that it is not.
    unsigned int depth = nodeList[index].depth;
    return index + 1 >= nodeList.size() || nodeList[index + 1].depth <= depth;
}

void ZeJsonMsg::PushWork(IMsgNode *node, unsigned int depth, unsigned int filter, unsigned int parentFacts)
{
    m_work.emplace_back();
    WorkItem &item = m_work.back();
    item.node = node;
    item.depth = depth;
    item.filter = filter;
    item.parentFacts = parentFacts;
}

// The tree's depth-first walk (as IMsgTree::TraverseDepthFirst), done here on a work list kept
// between records and carrying each node's effective filter down, so that a node under a
// filtered-in parent is known not to be all-NA without walking up to the root.
bool ZeJsonMsg::ListNodes(IMsgTree &tree)
{
    // Reset first, so a walk that fails leaves no list marked as reusable.
    m_listKept = false;
    m_walkWarned = false;
    m_nodeList.clear();
    // Clearing a vector keeps its capacity, so later records can refill the lists without
    // allocating again.
    m_work.clear();
    m_parents.clear();
    m_countsRead.clear();
    IMsgNode *root = tree.GetRootNode();
    if (root == nullptr) {
        return false;
    }
    // Only the root resolves its filter through the parent links; below it the effective filter is
    // handed down.
    PushWork(root, 0, root->GetFilter(), NO_PARENT_FACTS);
    while (!m_work.empty()) {
        // Field by field: a whole-item copy of what was just stored field by field stalls.
        IMsgNode *node = m_work.back().node;
        unsigned int nodeDepth = m_work.back().depth;
        unsigned int filter = m_work.back().filter;
        unsigned int facts = m_work.back().parentFacts;
        m_work.pop_back();
        // Facts are stored by index because m_parents may move when it grows. The pointer made
        // here serves this one call, during which m_parents does not grow.
        ProcessStatus status =
            JudgeNode(*node, tree, nodeDepth, filter, facts == NO_PARENT_FACTS ? nullptr : &m_parents[facts], m_nodeList);
        if (status == PROCESS_STOP) {
            return false;
        }
        if (status == PROCESS_CONTINUE) {
            m_nodeList.push_back(ListedNode{node, nodeDepth, filter, false});
        }
        if (status == PROCESS_CONTINUE || status == PROCESS_KEEP_DEPTH) {
            IMsgNode *child = node->GetFirstChildNode();
            // Without children there is no use for the parent facts, so no count is read and none
            // enters the reuse check.
            if (child == nullptr) {
                continue;
            }
            // Children of a listed node at depth 2 get depth 3; members of a bit-field unit at
            // depth 2 stay at 2.
            unsigned int depth = (status == PROCESS_CONTINUE) ? nodeDepth + 1 : nodeDepth;
            m_parents.emplace_back();
            ReadParentFacts(node, tree, m_parents.back());
            auto facts = static_cast<unsigned int>(m_parents.size() - 1);
            // The list is a stack whose back is its front: children go on in reverse order, each
            // written once in its place (moving items after writing them field by field stalls).
            size_t count = 0;
            for (IMsgNode *c = child; c != nullptr; c = c->GetNextNode()) {
                ++count;
            }
            // With 2 items waiting and 3 children the list grows to 5: the first child goes to
            // slot 4 and the last to slot 2, so the first is taken next.
            size_t at = m_work.size() + count;
            m_work.resize(at);
            for (; child != nullptr; child = child->GetNextNode()) {
                unsigned int own = child->GetOwnFilter();
                WorkItem &item = m_work[--at];
                item.node = child;
                item.depth = depth;
                // Below an effective filter of 1, a child holding 0xFF gets 1 and a child holding
                // 0 gets 0, the same result as climbing the parents would give.
                item.filter = own == FILTER_INHERIT ? filter : own;
                item.parentFacts = facts;
            }
        }
    }
    // A walk that warned is walked again for the next record, so it warns again.
    m_listKept = m_keptFor == &tree && !m_walkWarned;
    return true;
}

// Writes list entry index at the current level. A structure or array none of whose members or
// elements is listed is closed at once ({} or []), so the text stays well-formed.
bool ZeJsonMsg::WriteListedNode(const IMsgTree &tree, size_t index, bool &needComma, std::string &out)
{
    const ListedNode &listed = m_nodeList[index];
    if (listed.placeholder) {
        // Nothing is written for the mark, but the array it keeps open counts as a written member,
        // so whatever follows its ']' needs a comma.
        needComma = true;
        return true;
    }
    IMsgNode *node = listed.node;
    // The dimensions, not the node type, decide whether the node is written as an array.
    bool isArray = node->GetArrayDimensionCount() != 0;
    if (!ConvertNodeToText(tree, *node, listed.filter, isArray, needComma, out)) {
        KIV_LOGE("ZeJsonMsg::ConvertNodeToText fail, failed to ConvertNodeToText");
        return false;
    }
    bool opensArray = isArray && !IsCharArrayMsgNode(*node);
    bool opensObject = !isArray && node->GetFirstChildNode() != nullptr;
    bool empty = (opensObject || opensArray) && OpensEmptyContainer(m_nodeList, index);
    if (empty && opensArray) {
        out += RIGHT_BRACKET;
        // Undoes the increment made with '['. No level was pushed for this array, so
        // PrintRightBrackets will not do it.
        --m_arrayDepth;
        needComma = true;
    } else if (empty) {
        out += LEFT_BRACE;
        out += RIGHT_BRACE;
        needComma = true;
    } else if (opensArray) {
        // Remembers the depth at which ']' falls due and lets PrintLeftBrackets leave out the '{'
        // before the elements. The stack thus holds one entry per open array above its bottom 0.
        m_levelStack.push_back(listed.depth);
    }
    return true;
}

// Moves level towards the depth of each entry: a deeper entry opens a level, a shallower one
// closes a level, an equal one is written. For a root R with a = 5 and an array b of 1 and 2, the
// depths are 0, 1, 1, 2, 2 and the text is {"R":{"a":5,"b":[1,2]}}. The level is one more than the
// depth being written, because of the outer '{'. The array depth must be 0 on entry, which
// RenderTree sees to.
bool ZeJsonMsg::ConvertTreeToText(IMsgTree &tree, std::string &out)
{
    if (!ListStillHolds(tree) && !ListNodes(tree)) {
        KIV_LOGE("ZeJsonMsg::ConvertTreeToText Fail, failed to TraverseDepthFirst");
        return false;
    }
    // The bottom entry belongs to no array; it keeps back() valid while no array is open.
    m_levelStack.assign(1, 0);
    PrintLeftBrackets(0, m_levelStack.back(), out);
    bool needComma = false;
    unsigned int level = 1;
    size_t i = 0;
    while (i < m_nodeList.size()) {
        unsigned int depth = m_nodeList[i].depth;
        if (depth == level - 1) {
            if (!WriteListedNode(tree, i, needComma, out)) {
                return false;
            }
            ++i;
        } else if (depth > level - 1) {
            if (needComma) {
                out += COMMA;
                needComma = false;
            }
            PrintLeftBrackets(level - 1, m_levelStack.back(), out);
            ++level;
        } else {
            // One level closes per pass and the same entry is looked at again, so a drop from
            // depth 3 to depth 1 writes two brackets before the entry.
            PrintRightBrackets(level - 2, m_levelStack, out);
            --level;
        }
    }
    // Closes every level still open; the last one, 0xFFFFFFFF, never matches an array: '}'.
    unsigned int closing = level - 2;
    // In the example above level ends at 3, so closing runs through 1, 0 and 0xFFFFFFFF and writes
    // ']', '}' and '}'.
    for (unsigned int n = 0; n < level; ++n, --closing) {
        PrintRightBrackets(closing, m_levelStack, out);
    }
    return true;
}

bool ZeJsonMsg::ConvertNodeToText(const IMsgTree &tree, IMsgNode &node, unsigned int filter, bool isArray,
                                  bool &needComma, std::string &out)
{
    if (isArray && IsCharArrayMsgNode(node)) {
        if (!ConvertCharArrayNodeToText(tree, node, filter, needComma, out)) {
            KIV_LOGE("ZeJsonMsg::ConvertTreeToText fail, failed to ConvertCharArrayNodeToText");
            return false;
        }
        return true;
    }
    if (isArray) {
        return ConvertArrayNodeToText(node, filter, needComma, out);
    }
    if (!ConvertBaseNodeToText(tree, node, filter, needComma, out)) {
        KIV_LOGE("ZeJsonMsg::ConvertTreeToText fail, failed to ConvertBaseNodeToText");
        return false;
    }
    return true;
}

// A node without a named value info counts as no char array, so its children are judged like those
// of other nodes.
bool ZeJsonMsg::IsCharArrayMsgNode(const IMsgNode &node) const
{
    const ValueInfo *valueInfo = node.GetValueInfo();
    if (valueInfo == nullptr || valueInfo->name == nullptr) {
        KIV_LOGW("ZeJsonMsg::IsCharArrayMsgNode, valueInfo is nullptr or valueInfo->name is nullptr");
        m_walkWarned = true;
        return false;
    }
    return node.GetNodeType() == NODE_TYPE_ARRAY && valueInfo->basicType == 0;
}

bool ZeJsonMsg::ConvertBaseNodeToText(const IMsgTree &tree, IMsgNode &node, unsigned int filter, bool &needComma,
                                      std::string &out)
{
    if (!ConvertBaseNodeNameToText(node, filter, needComma, out)) {
        return false;
    }
    // A node with children gets only its key here; its value comes from the entries that follow,
    // or from WriteListedNode when none do.
    if (node.GetFirstChildNode() != nullptr) {
        return true;
    }
    // The zero merely selects the signed or unsigned overload; the value itself is read from the
    // record.
    bool ok = node.IsSignedValue() ? ConvertValueToText(tree, 0L, node, out)
                                   : ConvertValueToText(tree, 0UL, node, out);
    if (!ok) {
        return false;
    }
    needComma = true;
    return true;
}

bool ZeJsonMsg::ConvertBaseNodeNameToText(IMsgNode &node, unsigned int filter, bool &needComma, std::string &out)
{
    // The comma comes before the element test, because array elements need separators although
    // they have no key.
    if (needComma) {
        out += COMMA;
        needComma = false;
    }
    if (node.GetArrayIndex() != INVALID_ARRAY_INDEX) {
        return true;
    }
    const char *name = PrintName(node, filter);
    if (name == nullptr || *name == '\0') {
        KIV_LOGE("ZeJsonMsg::ConvertBaseNodeToText fail, failed to GetNodePrintName");
        return false;
    }
    out += QUOTE;
    out += name;
    out += QUOTE;
    out += COLON;
    return true;
}

bool ZeJsonMsg::ConvertArrayNodeToText(IMsgNode &node, unsigned int filter, bool &needComma, std::string &out)
{
    if (needComma) {
        out += COMMA;
        needComma = false;
    }
    // A nameless array fails the rendering, like a nameless member, instead of leaving the text unbalanced.
    const char *name = PrintName(node, filter);
    if (name == nullptr || *name == '\0') {
        KIV_LOGE("ZeJsonMsg::ConvertArrayNodeToText fail, failed to GetNodePrintName");
        return false;
    }
    out += QUOTE;
    out += name;
    out += QUOTE;
    out += COLON;
    out += LEFT_BRACKET;
    // Counted once '[' is in the text. The matching decrement is in PrintRightBrackets, or in
    // WriteListedNode for an array with nothing listed.
    ++m_arrayDepth;
    return true;
}

bool ZeJsonMsg::ConvertCharArrayNodeToText(const IMsgTree &tree, IMsgNode &node, unsigned int filter,
                                           bool &needComma, std::string &out)
{
    if (!ConvertBaseNodeNameToText(node, filter, needComma, out)) {
        return false;
    }
    if (!ConvertValueToText(tree, std::string(), node, out)) {
        return false;
    }
    needComma = true;
    return true;
}

bool ZeJsonMsg::ConvertValueToText(const IMsgTree &tree, long value, const IMsgNode &node, std::string &out)
{
    if (!tree.GetValue(&node, value)) {
        KIV_LOGE("ZeJsonMsg::ConvertValueToText, failed to GetNodeValue, nodeName: %s, offset: %u",
                 OrNull(node.GetNodeName()), node.GetNodeBitOffset());
        return false;
    }
    AppendNumber(value, out);
    return true;
}

bool ZeJsonMsg::ConvertValueToText(const IMsgTree &tree, unsigned long value, const IMsgNode &node, std::string &out)
{
    if (!tree.GetValue(&node, value)) {
        KIV_LOGE("ZeJsonMsg::ConvertValueToText, failed to GetNodeValue, nodeName: %s, offset: %u",
                 OrNull(node.GetNodeName()), node.GetNodeBitOffset());
        return false;
    }
    AppendNumber(value, out);
    return true;
}

bool ZeJsonMsg::ConvertValueToText(const IMsgTree &tree, const std::string &value, const IMsgNode &node,
                                   std::string &out)
{
    std::string text = value;
    if (!tree.GetValue(&node, text)) {
        KIV_LOGE("ZeJsonMsg::ConvertValueToText, failed to GetNodeValue, nodeName: %s, offset: %u",
                 OrNull(node.GetNodeName()), node.GetNodeBitOffset());
        return false;
    }
    // The tree returns the text already escaped, so only the quotes are added.
    out += QUOTE;
    out += text;
    out += QUOTE;
    return true;
}

std::string ZeJsonMsg::GetNodePrintName(const IMsgNode &node) const
{
    const char *name = PrintName(node, node.GetFilter());
    return name == nullptr ? std::string() : std::string(name);
}

// The print name without a copy; null where GetNodePrintName gives an empty name. filter is the
// node's effective filter (node.GetFilter(), known to the walk without climbing to the root).
const char *ZeJsonMsg::PrintName(const IMsgNode &node, unsigned int filter) const
{
    // With filter 1, a node of code 22 or 23 prints its type name unless its alias flag is set,
    // while code 20 prints the node name. A missing value info falls back to the node name, but a
    // missing type name gives null, which makes the key writers fail.
    if (filter == CHR_NODE_FILTER) {
        const ValueInfo *valueInfo = node.GetValueInfo();
        if (valueInfo == nullptr) {
            KIV_LOGW("ZeJsonMsg::GetNodePrintName, there is no valueInfo of chr node");
        } else if (!node.GetAliasFlag() && valueInfo->basicType > MAX_NON_STRUCT_CODE) {
            const char *typeName = node.GetTypeName();
            if (typeName == nullptr) {
                KIV_LOGE("ZeJsonMsg::GetNodePrintName, failed to GetTypeName");
            }
            return typeName;
        }
    }
    const char *name = node.GetNodeName();
    if (name == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetNodePrintName, failed to GetNodeName");
    }
    return name;
}

// Combines the filters of the layout, so no record is needed. The output is changed only on
// success.
bool ZeJsonMsg::GetFilter(unsigned long msgKey, unsigned int &filter)
{
    KIV_LOGD("ZeJsonMsg::GetFilter Start, msgKey: 0x%llx", Key(msgKey));
    if (m_zeMsgParser == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetFilter fail, m_zeMsgParser is nullptr, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    std::shared_ptr<IMsgTree> tree = GetMsgTree(msgKey);
    if (tree == nullptr) {
        m_zeMsgParser->Clear();
        KIV_LOGE("ZeJsonMsg::GetFilter fail, failed to GetMsgTree, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    filter = tree->GetFilter();
    m_zeMsgParser->Clear();
    return true;
}

// Follows the same order as GetFilter: load, read, clear. The output keeps its value on failure.
bool ZeJsonMsg::GetAppCache(unsigned long msgKey, bool &appCache)
{
    KIV_LOGI("ZeJsonMsg::GetAppCache Start, msgKey: 0x%llx", Key(msgKey));
    if (m_zeMsgParser == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetAppCache fail, m_zeMsgParser is nullptr, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    std::shared_ptr<IMsgTree> tree = GetMsgTree(msgKey);
    if (tree == nullptr) {
        m_zeMsgParser->Clear();
        KIV_LOGE("ZeJsonMsg::GetAppCache fail, failed to GetMsgTree, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    appCache = tree->GetCacheFlag();
    m_zeMsgParser->Clear();
    return true;
}

// Splits a text with one outer member at its first colon: {"a":5} gives the key "a", quotes
// included, and the value 5 once the closing brace is dropped. It relies on the compact form
// written above, with nothing before the first brace or after the last. Without a colon both
// outputs stay as they were.
void ZeJsonMsg::ParseJson(const std::string &text, std::string &key, std::string &value) const
{
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return;
    }
    key = colon > 1 ? text.substr(1, colon - 1) : std::string();
    value = text.substr(colon + 1);
    if (!value.empty()) {
        value.pop_back();
    }
}

// Joins the values of several rendered texts into one array under the key of the first text that
// has a member: {"A":1} and {"A":2} give {"A":[1,2]}. Later keys are not compared, so the caller
// must pass texts that share one key.
bool ZeJsonMsg::ConcatenateArrayJson(const std::vector<std::string> &jsonTexts, std::string &jsonText)
{
    if (jsonTexts.empty()) {
        KIV_LOGE("ZeJsonMsg::ConcatenateArrayJson Fail, jsonTexts is empty");
        return false;
    }
    // A text without a member (the empty structure "{}") contributes nothing.
    std::string key;
    std::string merged;
    bool first = true;
    for (const std::string &text : jsonTexts) {
        if (text.find(':') == std::string::npos) {
            continue;
        }
        std::string textKey;
        std::string value;
        ParseJson(text, textKey, value);
        if (first) {
            key = textKey;
        } else {
            merged += COMMA;
        }
        merged += value;
        first = false;
    }
    // Still set when no text had a member; there is then no key for the array to stand under.
    if (first) {
        KIV_LOGE("ZeJsonMsg::ConcatenateArrayJson Fail, no text holds a member");
        return false;
    }
    // The key still carries its quotes from ParseJson, so none are added.
    jsonText = std::string(1, LEFT_BRACE) + key + COLON + LEFT_BRACKET + merged + RIGHT_BRACKET + RIGHT_BRACE;
    return true;
}

ZeJsonMsgFactory &ZeJsonMsgFactory::GetInstance()
{
    static ZeJsonMsgFactory instance;
    return instance;
}

// Null when either the parser or the renderer cannot be created. Open is not called here and is
// left to the caller.
std::shared_ptr<ZeJsonMsg> ZeJsonMsgFactory::CreateZeJsonMsg() const
{
    std::shared_ptr<ZeMsgParser> parser = ZeMsgParserFactory::GetInstance().CreateZeMsgAgent();
    if (parser == nullptr) {
        KIV_LOGE("ZeJsonMsgFactory::CreateZeJsonMsg fail, failed to CreateZeMsgAgent");
        return nullptr;
    }
    auto *renderer = new (std::nothrow) ZeJsonMsg(parser);
    if (renderer == nullptr) {
        KIV_LOGE("ZeJsonMsgFactory::CreateZeJsonMsg fail, failed to create ZeJsonMsg");
        return nullptr;
    }
    return std::shared_ptr<ZeJsonMsg>(renderer);
}
