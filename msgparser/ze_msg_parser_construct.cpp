/*
 * Builds the message tree of one alarm row from its packed serial records and stores it under the
 * row's alarmId. ConstructTree drives the work: it makes one node per record, turns record indexes
 * into node pointers, rejects looping links, expands arrays into elements, then checks the
 * finished shape. The order matters, because the array steps walk child and next links and would
 * not end on a loop. While m_building is set, new nodes are also listed in m_buildNodes, so a
 * failure at a later step can free them together. The value infos that the records refer to must
 * already be in m_valueInfoMap.
 */
#include <cstdint>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "msgparser/msg_base_node.h"
#include "msgparser/msg_tree.h"
#include "msgparser/ze_msg_parser.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace {
constexpr unsigned int BITS_PER_BYTE = 8;
// Arrays whose basicType is above this value get no generated leaves; their elements come from a
// serial template record instead.
constexpr unsigned int MAX_BASIC_ARRAY_CODE = 19;
// Upper bound tested on the raw record value before it is cast to NodeType.
constexpr unsigned int MAX_NODE_TYPE = NODE_TYPE_BITS;
// Offsets are summed in unsigned long and compared with this before being narrowed to the 32-bit
// node field.
constexpr unsigned long MAX_BIT_OFFSET = UINT32_MAX;

// Product of the declared sizes without wrapping; false when it passes limit.
bool DimensionProduct(const std::vector<unsigned int> &dimension, unsigned long limit, unsigned long &product)
{
    // An empty list yields 1 and a zero size yields 0, so callers must handle both. The limit is
    // tested after each factor, which keeps the running product small: {3, 4} gives 12, while
    // {2000, 1000} passes a limit of 1000000 at the second factor and returns false.
    product = 1;
    for (unsigned int size : dimension) {
        product *= size;
        if (product > limit) {
            return false;
        }
    }
    return true;
}

// Counts source and its descendants, but not the siblings of source. An explicit stack replaces
// recursion, so a deep tree cannot exhaust the call stack. The child and next links must be free
// of loops, which CheckSerialLinks establishes for the serial records.
unsigned long CountSubTree(IMsgNode *source)
{
    unsigned long count = 0;
    std::vector<IMsgNode *> work{source};
    while (!work.empty()) {
        IMsgNode *node = work.back();
        work.pop_back();
        ++count;
        for (IMsgNode *child = node->GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
            work.push_back(child);
        }
    }
    return count;
}
} // namespace

// Outside a construction this does nothing, and the code that made the node stays responsible for
// it.
void ZeMsgParser::TrackBuildNode(IMsgNode *node)
{
    if (m_building && node != nullptr) {
        m_buildNodes.push_back(node);
    }
}

void ZeMsgParser::FreeBuildNodes()
{
    FreeMsgNodes(m_buildNodes);
    m_buildNodes.clear();
}

// Deletes exactly the listed nodes, one by one. The list can hold both a parent and its child, so
// deleting a node must not delete the nodes it links to.
void ZeMsgParser::FreeMsgNodes(const std::vector<IMsgNode *> &nodes)
{
    for (IMsgNode *node : nodes) {
        delete node;
    }
}

// Allocates nothing; it only tests whether count more nodes would stay within MAX_TREE_NODES. With
// 600000 nodes tracked, 400000 more are accepted and 400001 are refused. Testing count by itself
// first keeps the sum from wrapping. Outside a construction no limit applies here.
bool ZeMsgParser::ReserveBuildNodes(unsigned long count, const char *caller)
{
    if (m_building && (count > MAX_TREE_NODES || m_buildNodes.size() + count > MAX_TREE_NODES)) {
        KIV_LOGE("ZeMsgParser::%s fail, tree expands past %zu nodes", caller, MAX_TREE_NODES);
        return false;
    }
    return true;
}

bool ZeMsgParser::ConstructTree(const TreeTable &row)
{
    // Integer division drops an incomplete record at the end of the buffer. The check that follows
    // guarantees at least one record, which makes nodes[0] valid after a successful
    // ConstructSerialNodes.
    unsigned int eleCnt = row.treeSerial.len / SERIAL_MSG_NODE_SIZE;
    if (row.treeSerial.len < SERIAL_MSG_NODE_SIZE || row.treeSerial.buf == nullptr) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, eleCnt: %u < 1 or treeSerial.buf is nullptr", eleCnt);
        return false;
    }
    // Tested before the vectors reserve eleCnt entries, so an oversized row cannot cause a huge
    // allocation.
    if (eleCnt > MAX_TREE_NODES) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, eleCnt: %u is more than %zu", eleCnt, MAX_TREE_NODES);
        return false;
    }
    std::shared_ptr<IMsgTree> tree = MsgTreeFactory::GetInstance().CreateMsgTree();
    if (tree == nullptr) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, failed to CreateMsgTree");
        return false;
    }
    tree->SetCacheFlag(row.cacheFlag);
    // Starts from an empty tracking list, because whatever is in m_buildNodes is deleted if this
    // construction fails.
    FreeBuildNodes();
    m_building = true;
    std::vector<SerialMsgNode> records;
    std::vector<IMsgNode *> nodes;
    bool ok = ConstructSerialNodes(row, eleCnt, records, nodes);
    if (ok && !CompleteNodesRelationship(*tree, records, nodes)) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, failed to CompleteNodesRelationship");
        ok = false;
    }
    // The root takes its name from its value info further down, so a missing one has to fail here.
    if (ok && nodes[0]->GetValueInfo() == nullptr) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, failed to GetValueInfo of first msgNode");
        ok = false;
    }
    if (ok && !FinishTreeNodes(nodes[0])) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, failed to check the tree shape");
        ok = false;
    }
    // Cleared on both outcomes, so that nodes cloned later outside a construction are not added to
    // the tracking list.
    m_building = false;
    if (!ok) {
        FreeBuildNodes();
        return false;
    }
    // Replaces the name the root got from its nodeId with the name of its type. This waits until
    // the checks have passed, and record 0 is always the root.
    nodes[0]->SetNodeName(nodes[0]->GetValueInfo()->name);
    tree->SetRootNode(nodes[0]);
    // The nodes now belong to the finished tree; leaving them listed would let the next
    // FreeBuildNodes delete them.
    m_buildNodes.clear();
    // emplace does not overwrite: if the alarmId already has a tree, that one stays and the new
    // one is released with the local pointer, yet the result is still true.
    m_msgTreeMap.emplace(row.alarmId, tree);
    return true;
}

// One node per serial record, record i at index i; the nodes are tracked for the construction.
bool ZeMsgParser::ConstructSerialNodes(const TreeTable &row, unsigned int eleCnt, std::vector<SerialMsgNode> &records,
                                       std::vector<IMsgNode *> &nodes)
{
    records.reserve(eleCnt);
    nodes.reserve(eleCnt);
    for (unsigned int i = 0; i < eleCnt; ++i) {
        // Starts with no links set; the copy below then overwrites the fields with the packed
        // bytes.
        SerialMsgNode record = {INVALID_INDEX_ID, INVALID_INDEX_ID, INVALID_INDEX_ID, INVALID_INDEX_ID, 0, 0, 0, 0, 0,
                                0, 0, 0, {0, 0, 0}};
        // Copying the bytes, rather than casting the buffer pointer, avoids relying on the
        // alignment of treeSerial.buf. The multiplication is done in size_t so that the byte
        // position does not wrap in 32 bits.
        if (memcpy_s(&record, sizeof(record), row.treeSerial.buf + static_cast<size_t>(i) * SERIAL_MSG_NODE_SIZE,
                     SERIAL_MSG_NODE_SIZE) != EOK) {
            KIV_LOGE("ZeMsgParser::ConstructTree fail, failed to memcpy_s, len: %u", SERIAL_MSG_NODE_SIZE);
            return false;
        }
        records.push_back(record);
        IMsgNode *node = ConstructMsgNode(records.back());
        if (node == nullptr) {
            KIV_LOGE("ZeMsgParser::ConstructTree fail, failed to ConstructMsgNode");
            return false;
        }
        // Tracked at once, so that if a later record fails, ConstructTree can free the nodes made
        // so far.
        TrackBuildNode(node);
        nodes.push_back(node);
    }
    return true;
}

// Makes the node for one record without linking it; links are set once all nodes exist. The
// returned node is not tracked yet, so the caller must do that. Returns nullptr for an unknown
// typeId, an out-of-range nodeType, an array without sizes or a name that cannot be resolved.
IMsgNode *ZeMsgParser::ConstructMsgNode(SerialMsgNode &record)
{
    auto it = m_valueInfoMap.find(record.typeId);
    if (it == m_valueInfoMap.end()) {
        KIV_LOGE("ZeMsgParser::ConstructMsgNode fail, there is no node, typeId: %u", record.typeId);
        return nullptr;
    }
    if (record.nodeType > MAX_NODE_TYPE) {
        KIV_LOGE("ZeMsgParser::ConstructMsgNode fail, invalid nodeType: %u, nodeId: %u", record.nodeType,
                 record.nodeId);
        return nullptr;
    }
    const ValueInfo *valueInfo = it->second;
    auto nodeType = static_cast<NodeType>(record.nodeType);
    // A valid array index takes precedence over nodeType when the factory call is chosen, so an
    // element that is itself of array type is still made as an array child.
    bool isElement = record.arrayIndex != INVALID_ARRAY_INDEX;
    bool isArray = !isElement && nodeType == NODE_TYPE_ARRAY;
    // Without this check the dimension list would be empty, and its product of 1 would pass for a
    // one-element array.
    if (isArray && record.dimension[0] == 0 && record.dimension[1] == 0 && record.dimension[2] == 0) {
        KIV_LOGE("ZeMsgParser::ConstructMsgNode fail, array without dimension, nodeId: %u", record.nodeId);
        return nullptr;
    }
    MsgNodeFactory &factory = MsgNodeFactory::GetInstance();
    IMsgNode *node = isElement ? factory.CreateMsgArrayChildNode(valueInfo)
                     : isArray ? factory.CreateMsgArrayNode(NODE_TYPE_ARRAY, valueInfo)
                               : factory.CreateMsgBaseNode(nodeType, valueInfo);
    if (node == nullptr) {
        KIV_LOGE("ZeMsgParser::ConstructMsgNode fail, failed to CreateMsgNode");
        return nullptr;
    }
    node->SetAliasFlag(record.aliasFlag != 0);
    node->SetNodeBitSize(record.bitSize);
    node->SetNodeBitOffset(record.bitOffset);
    // Only the low eight bits of the stored filter are kept.
    node->SetFilter(record.filter & 0xFF);
    // Bitfields are named by width, without a lookup of their nodeId. A bitSize of 32 gives 4
    // bytes and the name "bitfield32"; a width with no matching tag leaves the name null.
    if (nodeType == NODE_TYPE_BITFIELD) {
        node->SetNodeName(GetBitfieldTag(record.bitSize / BITS_PER_BYTE));
    } else {
        MsgNodeAttr attr;
        if (!GetMsgNodeAttrById(record.nodeId, attr)) {
            KIV_LOGE("ZeMsgParser::ConstructMsgNode fail, failed to GetMsgNodeAttrById, nodeId: %u", record.nodeId);
            // The node is not in m_buildNodes yet, so it has to be deleted here.
            delete node;
            return nullptr;
        }
        node->SetNodeName(attr.name);
    }
    // A zero size means an unused slot and is dropped while the order of the others is kept: {3,
    // 0, 2} becomes {3, 2}.
    if (nodeType == NODE_TYPE_ARRAY) {
        std::vector<unsigned int> dimension;
        for (unsigned int size : record.dimension) {
            if (size != 0) {
                dimension.push_back(size);
            }
        }
        node->SetArrayDimension(dimension);
    } else {
        node->SetArrayIndex(record.arrayIndex);
    }
    return node;
}

// Turns the four index links of a record into node pointers. INVALID_INDEX_ID means no link and
// leaves the node's pointer as it was; an index at or past the node count fails. Links set before
// a failure stay set, so the caller must discard the nodes. Loops are not detected here.
bool ZeMsgParser::SetNodeRealtion(const SerialMsgNode &record, const std::vector<IMsgNode *> &nodes, IMsgNode &node)
{
    size_t count = nodes.size();
    if (record.firstChildIndexId != INVALID_INDEX_ID) {
        if (record.firstChildIndexId >= count) {
            KIV_LOGE("ZeMsgParser::SetNodeRealtion fail, firstChildIndexId: %u, msgNodesSize: %zu",
                     record.firstChildIndexId, count);
            return false;
        }
        node.SetFirstChildNode(nodes[record.firstChildIndexId]);
    }
    if (record.parentIndexId != INVALID_INDEX_ID) {
        if (record.parentIndexId >= count) {
            KIV_LOGE("ZeMsgParser::SetNodeRealtion fail, parentIndexId: %u, msgNodesSize: %zu", record.parentIndexId,
                     count);
            return false;
        }
        node.SetParentNode(nodes[record.parentIndexId]);
    }
    if (record.nextIndexId != INVALID_INDEX_ID) {
        if (record.nextIndexId >= count) {
            KIV_LOGE("ZeMsgParser::SetNodeRealtion fail, nextIndexId: %u, msgNodesSize: %zu", record.nextIndexId,
                     count);
            return false;
        }
        node.SetNextNode(nodes[record.nextIndexId]);
    }
    if (record.ctrlIndexId != INVALID_INDEX_ID) {
        if (record.ctrlIndexId >= count) {
            KIV_LOGE("ZeMsgParser::SetNodeRealtion fail, ctrlIndexId: %u, msgNodesSize: %zu", record.ctrlIndexId,
                     count);
            return false;
        }
        node.SetCtrlNode(nodes[record.ctrlIndexId]);
    }
    return true;
}

// First-child and next links must form a forest: no record is reached twice and none lies on a loop.
bool ZeMsgParser::CheckSerialLinks(const std::vector<SerialMsgNode> &records)
{
    size_t count = records.size();
    std::vector<unsigned char> inDegree(count, 0);
    for (const SerialMsgNode &record : records) {
        for (unsigned int target : {record.firstChildIndexId, record.nextIndexId}) {
            if (target == INVALID_INDEX_ID) {
                continue;
            }
            // The first repeat returns, so the byte counter cannot overflow. A record naming the
            // same index as both child and next is refused here too.
            if (++inDegree[target] > 1) {
                KIV_LOGE("ZeMsgParser::CompleteNodesRelationship fail, index %u is reached along two paths", target);
                return false;
            }
        }
    }
    std::vector<bool> visited(count, false);
    size_t visitedCount = 0;
    std::vector<unsigned int> work;
    // Walks from the records nobody points at. With at most one incoming link each, no record is
    // visited twice and the walk ends. Records on a loop all have an incoming link from within it,
    // so they are not reached: with 0 -> 1 and 2 <-> 3, only 2 of 4 are visited and the check
    // below fails.
    for (size_t start = 0; start < count; ++start) {
        if (inDegree[start] != 0) {
            continue;
        }
        work.push_back(static_cast<unsigned int>(start));
        while (!work.empty()) {
            unsigned int index = work.back();
            work.pop_back();
            visited[index] = true;
            ++visitedCount;
            for (unsigned int target : {records[index].firstChildIndexId, records[index].nextIndexId}) {
                if (target != INVALID_INDEX_ID) {
                    work.push_back(target);
                }
            }
        }
    }
    if (visitedCount != count) {
        KIV_LOGE("ZeMsgParser::CompleteNodesRelationship fail, index links form a cycle, reached: %zu, records: %zu",
                 visitedCount, count);
        return false;
    }
    return true;
}

bool ZeMsgParser::CompleteNodesRelationship(IMsgTree &tree, const std::vector<SerialMsgNode> &records,
                                            const std::vector<IMsgNode *> &nodes)
{
    // All links are set before any array is expanded, because expansion reads parents and subtrees
    // that may lie at higher indexes.
    for (size_t i = 0; i < records.size(); ++i) {
        if (i >= nodes.size() || nodes[i] == nullptr) {
            KIV_LOGE("ZeMsgParser::CompleteNodesRelationship fail, curNode is nullptr");
            return false;
        }
        if (!SetNodeRealtion(records[i], nodes, *nodes[i])) {
            KIV_LOGE("ZeMsgParser::CompleteNodesRelationship fail, failed to SetNodeRealtion");
            return false;
        }
    }
    // Must come before the array steps: CountSubTree and the cloning follow these links and would
    // not finish on a loop.
    if (!CheckSerialLinks(records)) {
        return false;
    }
    std::list<IMsgNode *> templates;
    for (size_t i = 0; i < records.size(); ++i) {
        IMsgNode *node = nodes[i];
        IMsgNode *parent = node->GetParentNode();
        if (records[i].arrayIndex != INVALID_ARRAY_INDEX && parent != nullptr && parent->GetNodeName() != nullptr) {
            // Adding at the front makes later records expand first. Where an outer element is
            // record 1 and an element nested in it is record 3, the inner array is filled first,
            // and the copies of the outer element then include the filled array.
            templates.push_front(node);
        }
        // Leaves of basic arrays are made in this loop, before any template is cloned, so the
        // clones contain them.
        if (!CompleteBasicArrayLeafNodes(*node)) {
            KIV_LOGE("ZeMsgParser::CompleteNodesRelationship fail, failed to CompleteBasicArrayLeafNodes");
            return false;
        }
    }
    if (!CompleteAllArrayNode(tree, templates)) {
        KIV_LOGE("ZeMsgParser::CompleteNodesRelationship fail, failed to CompleteAllArrayNode");
        return false;
    }
    return true;
}

// Returns string literals, so the result needs no release. Sizes other than 1, 2, 4 and 8 give
// nullptr, which the caller passes on as the node name.
const char *ZeMsgParser::GetBitfieldTag(unsigned int byteSize)
{
    switch (byteSize) {
        case 1: return "bitfield8";
        case 2: return "bitfield16";
        case 4: return "bitfield32";
        case 8: return "bitfield64";
        default: return nullptr;
    }
}

// Generates the elements of an array of basic values as one sibling chain. Several dimensions are
// flattened: {2, 3} gives six leaves with indexes 0 to 5. Nodes that are not arrays, have no value
// info or have a higher basicType are left alone and count as success.
bool ZeMsgParser::CompleteBasicArrayLeafNodes(IMsgNode &node)
{
    const ValueInfo *valueInfo = node.GetValueInfo();
    if (node.GetNodeType() != NODE_TYPE_ARRAY || valueInfo == nullptr || valueInfo->basicType > MAX_BASIC_ARRAY_CODE) {
        return true;
    }
    std::vector<unsigned int> dimension = node.GetArrayDimension();
    unsigned long eleCnt = 0;
    if (!DimensionProduct(dimension, MAX_TREE_NODES, eleCnt)) {
        KIV_LOGE("ZeMsgParser::CompleteBasicArrayLeafNodes fail, array expands past %zu nodes", MAX_TREE_NODES);
        return false;
    }
    // A zero count must stop here, because eleCnt - 1 below would wrap to a huge value.
    if (!dimension.empty() && eleCnt == 0) {
        KIV_LOGE("ZeMsgParser::CompleteBasicArrayLeafNodes fail, eleCnt: %u", 0U);
        return false;
    }
    if (!ReserveBuildNodes(eleCnt, "CompleteBasicArrayLeafNodes")) {
        return false;
    }
    unsigned long elementBits = static_cast<unsigned long>(MsgBaseNode::BasicTypeSize(valueInfo->basicType)) *
                                BITS_PER_BYTE;
    unsigned long offset = node.GetNodeBitOffset();
    // Tests the start of the last element, the largest offset the loop stores, so the narrowing
    // casts in the loop lose nothing. For three 4-byte elements at offset 64, the starts are 64,
    // 96 and 128.
    if (offset + (eleCnt - 1) * elementBits > MAX_BIT_OFFSET) {
        KIV_LOGE("ZeMsgParser::CompleteBasicArrayLeafNodes fail, element bit offset overflows, offset: %lu", offset);
        return false;
    }
    IMsgNode *previous = nullptr;
    for (unsigned long i = 0; i < eleCnt; ++i) {
        IMsgNode *element = MsgNodeFactory::GetInstance().CreateMsgArrayChildNode(valueInfo);
        if (element == nullptr) {
            KIV_LOGE("ZeMsgParser::CompleteBasicArrayLeafNodes fail, failed to CreateMsgArrayChildNode");
            return false;
        }
        TrackBuildNode(element);
        element->SetParentNode(&node);
        element->SetNodeBitSize(static_cast<unsigned int>(elementBits));
        element->SetNodeBitOffset(static_cast<unsigned int>(offset + i * elementBits));
        element->SetArrayIndex(static_cast<unsigned int>(i));
        if (previous == nullptr) {
            // Takes the place of any first child linked from the serial records; such a replaced
            // node stays tracked and is freed by FinishTreeNodes.
            node.SetFirstChildNode(element);
        } else {
            previous->SetNextNode(element);
        }
        previous = element;
    }
    return true;
}

// Keeps the order of the list, which the caller arranges so that nested arrays can be filled
// before the elements holding them are copied. Stops at the first failure.
bool ZeMsgParser::CompleteAllArrayNode(IMsgTree &tree, std::list<IMsgNode *> &templates)
{
    for (IMsgNode *element : templates) {
        if (!CompleteArrayNode(tree, element)) {
            KIV_LOGE("ZeMsgParser::CompleteAllArrayNode fail, failed to CompleteArrayNode");
            return false;
        }
    }
    return true;
}

// Fills an array from its single template element, which serves as index 0, by adding count - 1
// clones behind it. The count is the product of the parent's dimensions, so several dimensions
// again form one flat chain. An existing next link of the template is replaced once a clone is
// made.
bool ZeMsgParser::CompleteArrayNode(IMsgTree &tree, IMsgNode *element)
{
    if (element == nullptr || element->GetParentNode() == nullptr) {
        KIV_LOGE("ZeMsgParser::CompleteArrayNode fail, arraySubNode or arraySubNode's parentNode is nullptr");
        return false;
    }
    unsigned long count = 0;
    if (!DimensionProduct(element->GetParentNode()->GetArrayDimension(), MAX_TREE_NODES, count)) {
        KIV_LOGE("ZeMsgParser::CompleteArrayNode fail, array expands past %zu nodes", MAX_TREE_NODES);
        return false;
    }
    // With a count of 1 the template is already the whole array, and a count of 0 adds nothing
    // either; this also keeps count - 1 below from wrapping.
    if (count < 2) {
        return true;
    }
    // Copies hold (count - 1) times the template's subtree; refused before any is made.
    if (!ReserveBuildNodes((count - 1) * CountSubTree(element), "CompleteArrayNode")) {
        return false;
    }
    IMsgNode *current = element;
    for (unsigned long i = 1; i < count; ++i) {
        // Each clone is taken from the previous element, so shifting by one element size adds up:
        // a 32-bit element at offset 100 is followed by 132 and 164. It is linked only after
        // cloning, so the source does not yet point at its own copy.
        IMsgNode *copy = CloneSubTree(tree, current, current->GetNodeBitSize());
        if (copy == nullptr) {
            KIV_LOGE("ZeMsgParser::CompleteArrayNode fail, failed to CloneSubTree");
            return false;
        }
        current->SetNextNode(copy);
        copy->SetParentNode(current->GetParentNode());
        copy->SetArrayIndex(static_cast<unsigned int>(i));
        current = copy;
    }
    return true;
}

// Works in two passes: first the nodes are copied while their links still refer to the originals,
// then the links are redirected to the copies. The result has no parent or next node, since those
// lie outside the copied subtree, and the caller must set them. During a construction the copies
// are tracked; otherwise the caller takes them over.
IMsgNode *ZeMsgParser::CloneSubTree(IMsgTree &tree, IMsgNode *source, unsigned int bitOffsetDelta)
{
    std::vector<IMsgNode *> sources;
    std::vector<IMsgNode *> copies;
    std::unordered_map<const IMsgNode *, size_t> copyIndex;
    bool ok = tree.TraverseBreadthFirst(
        [&](IMsgNode &node) {
            // Holds the node limit per copy as well, in addition to the estimate made in
            // CompleteArrayNode.
            if (m_building && m_buildNodes.size() >= MAX_TREE_NODES) {
                return PROCESS_STOP;
            }
            IMsgNode *copy = node.NodeCopy();
            if (copy == nullptr) {
                return PROCESS_STOP;
            }
            TrackBuildNode(copy);
            sources.push_back(&node);
            copies.push_back(copy);
            // Maps an original to the position of its copy, so the second pass can translate links
            // in constant time on average.
            copyIndex.emplace(&node, copies.size() - 1);
            return PROCESS_CONTINUE;
        },
        source);
    auto dropCopies = [&]() {
        // Outside a construction nobody else tracks them.
        if (!m_building) {
            FreeMsgNodes(copies);
        }
    };
    if (!ok) {
        KIV_LOGE("ZeMsgParser::CloneSubTree fail, failed to TraverseBreadthFirst");
        dropCopies();
        return nullptr;
    }
    if (copies.empty()) {
        KIV_LOGE("ZeMsgParser::CloneSubTree fail, after TraverseBreadthFirst, msgNodes is empty");
        return nullptr;
    }
    // Returns nullptr for a link that leaves the copied subtree.
    auto mapped = [&copyIndex, &copies](const IMsgNode *link) -> IMsgNode * {
        auto it = copyIndex.find(link);
        return it == copyIndex.end() ? nullptr : copies[it->second];
    };
    for (size_t i = 0; i < copies.size(); ++i) {
        IMsgNode *copy = copies[i];
        // For the top copy this gives nullptr, because the enclosing array is not part of the
        // copied set.
        if (copy->GetParentNode() != nullptr) {
            copy->SetParentNode(mapped(copy->GetParentNode()));
        }
        if (copy->GetFirstChildNode() != nullptr) {
            copy->SetFirstChildNode(mapped(copy->GetFirstChildNode()));
        }
        if (copy->GetNextNode() != nullptr) {
            copy->SetNextNode(mapped(copy->GetNextNode()));
        }
        // A control node inside the copied element is replaced by its copy; one outside stays shared.
        IMsgNode *ctrl = sources[i]->GetCtrlNode();
        if (ctrl != nullptr) {
            IMsgNode *ctrlCopy = mapped(ctrl);
            copy->SetCtrlNode(ctrlCopy != nullptr ? ctrlCopy : ctrl);
        }
        // The same shift is applied to the whole subtree, so members keep their distance from the
        // start of the element. The sum is widened first so that an overflow is seen instead of
        // wrapping.
        unsigned long offset = static_cast<unsigned long>(copy->GetNodeBitOffset()) + bitOffsetDelta;
        if (offset > MAX_BIT_OFFSET) {
            KIV_LOGE("ZeMsgParser::CloneSubTree fail, bit offset overflows, offset: %u, delta: %u",
                     copy->GetNodeBitOffset(), bitOffsetDelta);
            dropCopies();
            return nullptr;
        }
        copy->SetNodeBitOffset(static_cast<unsigned int>(offset));
    }
    // The source is the first node the traversal visits, so its copy is at index 0.
    return copies[0];
}

// Final shape check: every node once under the root, its parent link pointing at the node that
// holds it, array children exactly the elements, control links inside the tree. Nodes left
// outside the tree (replaced or unlinked ones) are freed.
bool ZeMsgParser::FinishTreeNodes(IMsgNode *root)
{
    // A keyed root gives the one-member text {"NAME":...} that merges and scene results rely on.
    if (root->GetParentNode() != nullptr || root->GetArrayIndex() != INVALID_ARRAY_INDEX ||
        root->GetNodeType() == NODE_TYPE_BITFIELD) {
        KIV_LOGE("ZeMsgParser::ConstructTree fail, the root has a parent or is an array element or a bitfield");
        return false;
    }
    std::unordered_set<const IMsgNode *> reached;
    std::vector<IMsgNode *> order{root};
    reached.insert(root);
    // order serves as both the work queue and the list of nodes found. It grows during the loop,
    // so it is read by index; an iterator could be invalidated by push_back.
    for (size_t i = 0; i < order.size(); ++i) {
        IMsgNode *parent = order[i];
        // Decided by the dimensions rather than the node type, so a node with no dimensions counts
        // as an object here.
        bool inArray = parent->GetArrayDimensionCount() != 0;
        for (IMsgNode *child = parent->GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
            // Repeats the single-path check on the final links, since array expansion has changed
            // them since CheckSerialLinks ran.
            if (!reached.insert(child).second) {
                KIV_LOGE("ZeMsgParser::ConstructTree fail, a node is reached along two paths");
                return false;
            }
            const char *name = child->GetNodeName() == nullptr ? "null" : child->GetNodeName();
            if (child->GetParentNode() != parent) {
                KIV_LOGE("ZeMsgParser::ConstructTree fail, parent link of %s is not its enclosing node", name);
                return false;
            }
            // Elements without keys inside an object, or keyed members inside an array, break the text.
            if (inArray != (child->GetArrayIndex() != INVALID_ARRAY_INDEX)) {
                KIV_LOGE("ZeMsgParser::ConstructTree fail, %s is %s", name,
                         inArray ? "an array member but no element" : "an element outside an array");
                return false;
            }
            order.push_back(child);
        }
    }
    // Needs a second pass, because a ctrl link may point to a node that the first pass reaches
    // only later.
    for (const IMsgNode *node : order) {
        const IMsgNode *ctrl = node->GetCtrlNode();
        if (ctrl != nullptr && reached.count(ctrl) == 0) {
            KIV_LOGE("ZeMsgParser::ConstructTree fail, ctrl link of %s leaves the tree",
                     node->GetNodeName() == nullptr ? "null" : node->GetNodeName());
            return false;
        }
    }
    // Done after the ctrl pass: a kept node whose ctrl link left the tree would otherwise point at
    // a freed node. When a check fails nothing is freed here, and ConstructTree releases all
    // tracked nodes.
    FreeUnlinkedBuildNodes(reached);
    return true;
}

// Deletes the tracked nodes that are not in linked. The list is then emptied without deleting the
// others, because they are now held by the tree.
void ZeMsgParser::FreeUnlinkedBuildNodes(const std::unordered_set<const IMsgNode *> &linked)
{
    for (IMsgNode *node : m_buildNodes) {
        if (linked.count(node) == 0) {
            delete node;
        }
    }
    m_buildNodes.clear();
}
