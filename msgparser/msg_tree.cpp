/*
 * Walks a tree of layout nodes and decodes field values from the record attached by SetBuffer. The
 * walks use an explicit stack or queue in place of recursion, and the callback's status decides
 * whether children follow. Value reads turn a node's bit offset and size into a byte range, check
 * it against the record length and assemble a little-endian word of up to 8 bytes, masked or
 * sign-extended where needed. Text comes back already escaped for JSON. Reads fail until a buffer
 * is attached, and the tree only borrows that buffer.
 */
#include "msgparser/msg_tree.h"

#include <algorithm>
#include <new>

#include "msgparser/msg_base_node.h"

namespace {
constexpr unsigned int BITS_PER_BYTE = 8;
constexpr unsigned int MAX_VALUE_BYTES = 8;
// The last code with a nonzero size in the basic type table; a normal node with a higher code is
// not read as a number.
constexpr unsigned int MAX_READ_CODE = 14;
constexpr size_t WORK_LIST_RESERVE = 64;
} // namespace

// Nodes are deleted children first (reverse breadth-first order), each exactly once.
MsgTree::~MsgTree()
{
    if (m_rootNode == nullptr) {
        return;
    }
    std::vector<IMsgNode *> nodes;
    nodes.push_back(m_rootNode);
    // The vector grows while it is scanned, so it is indexed rather than iterated. All links are
    // collected before the first delete, because a deleted node's links can no longer be read.
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (IMsgNode *child = nodes[i]->GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
            nodes.push_back(child);
        }
    }
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        delete *it;
    }
}

// Puts the children on the stack so that they are popped first to last: adding A, B, C to [X]
// gives [X, C, B, A].
void MsgTree::PushChildNode2List(const IMsgNode &node, unsigned int depth,
                                 std::vector<std::pair<IMsgNode *, unsigned int>> &work)
{
    // The work list is a stack whose back is its front: children go on in reverse order.
    size_t first = work.size();
    for (IMsgNode *child = node.GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
        work.emplace_back(child, depth);
    }
    // Reverses just the new tail, so nodes already waiting keep their places.
    std::reverse(work.begin() + static_cast<std::ptrdiff_t>(first), work.end());
}

void MsgTree::PushChildNodeToQueue(const IMsgNode &node, std::deque<IMsgNode *> &queue)
{
    for (IMsgNode *child = node.GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
        queue.push_back(child);
    }
}

// Calls back a parent before its children and siblings in order. Skip drops the subtree,
// keep-depth gives the children the node's own depth as if it were not there, and stop makes the
// walk return false, just as a missing root does.
bool MsgTree::TraverseDepthFirst(const DepthFirstCallback &callback) const
{
    if (m_rootNode == nullptr) {
        return false;
    }
    std::vector<std::pair<IMsgNode *, unsigned int>> work;
    work.reserve(WORK_LIST_RESERVE);
    work.emplace_back(m_rootNode, 0);
    while (!work.empty()) {
        // Copied out before the pop, because the pushes below may overwrite or reallocate the
        // slot.
        auto [node, depth] = work.back();
        work.pop_back();
        ProcessStatus status = callback(*node, depth);
        if (status == PROCESS_STOP) {
            return false;
        }
        if (status == PROCESS_CONTINUE) {
            PushChildNode2List(*node, depth + 1, work);
        } else if (status == PROCESS_KEEP_DEPTH) {
            PushChildNode2List(*node, depth, work);
        }
    }
    return true;
}

bool MsgTree::TraverseBreadthFirst(const BreadthFirstCallback &callback) const
{
    return TraverseBreadthFirst(callback, m_rootNode);
}

// Visits start and what lies below it, level by level, but not the siblings of start. No depth is
// tracked, so keep-depth acts like continue.
bool MsgTree::TraverseBreadthFirst(const BreadthFirstCallback &callback, IMsgNode *start) const
{
    if (start == nullptr) {
        return false;
    }
    std::deque<IMsgNode *> queue;
    queue.push_back(start);
    while (!queue.empty()) {
        IMsgNode *node = queue.front();
        queue.pop_front();
        ProcessStatus status = callback(*node);
        if (status == PROCESS_STOP) {
            return false;
        }
        if (status != PROCESS_SKIP_CHILDREN) {
            PushChildNodeToQueue(*node, queue);
        }
    }
    return true;
}

// Gives a pointer into the record, not a copy, so it is valid only as long as the caller's buffer.
// A node at bit offset 32 with 16 bits yields byte 4 and length 2, and needs a record of at least
// 6 bytes.
bool MsgTree::GetBuffer(const IMsgNode *node, const unsigned char *&data, unsigned int &length) const
{
    if (node == nullptr || m_buffer == nullptr) {
        return false;
    }
    // 64-bit sums: a node near the top of the 32-bit range must not wrap past the check.
    unsigned long endBit = static_cast<unsigned long>(node->GetNodeBitOffset()) + node->GetNodeBitSize();
    if (endBit > static_cast<unsigned long>(m_bufferLen) * BITS_PER_BYTE) {
        return false;
    }
    data = m_buffer + node->GetNodeBitOffset() / BITS_PER_BYTE;
    length = node->GetNodeBitSize() / BITS_PER_BYTE;
    return true;
}

void MsgTree::SetBuffer(const unsigned char *buffer, unsigned int length)
{
    m_buffer = buffer;
    m_bufferLen = length;
}

// Little-endian read of count bytes at byteOffset, refused when it leaves the record.
bool MsgTree::ReadBytes(unsigned long byteOffset, unsigned int count, unsigned long &word) const
{
    if (count > MAX_VALUE_BYTES || byteOffset + count > m_bufferLen) {
        return false;
    }
    // The byte at the lowest offset becomes the low byte: 0x34 followed by 0x12 gives 0x1234.
    word = 0;
    for (unsigned int i = 0; i < count; ++i) {
        // Widened before the shift, which can reach 56 bits and would be undefined on a 32-bit
        // operand.
        word |= static_cast<unsigned long>(m_buffer[byteOffset + i]) << (i * BITS_PER_BYTE);
    }
    return true;
}

// The node's whole bytes (bitSize / 8 of them from its bit offset), refused when the field or
// the read leaves the record; the node is asked for its position once.
bool MsgTree::ReadField(const IMsgNode *node, unsigned int count, unsigned long &word) const
{
    unsigned int bitOffset = node->GetNodeBitOffset();
    // 64-bit sums: a node near the top of the 32-bit range must not wrap past the check.
    unsigned long endBit = static_cast<unsigned long>(bitOffset) + node->GetNodeBitSize();
    if (endBit > static_cast<unsigned long>(m_bufferLen) * BITS_PER_BYTE) {
        return false;
    }
    // The range is checked again with count, which may differ from the node's own size: signed
    // reads pass the size of the basic type.
    return ReadBytes(bitOffset / BITS_PER_BYTE, count, word);
}

// Reads without sign extension. A normal node reads as many whole bytes as its bit size holds, so
// 16 bits read 2 bytes, and 72 bits or more are refused. The output is zeroed before the type and
// range checks, so a refusal there leaves 0.
bool MsgTree::GetValue(const IMsgNode *node, unsigned long &value) const
{
    const ValueInfo *info = (node == nullptr || m_buffer == nullptr) ? nullptr : node->GetValueInfo();
    if (info == nullptr) {
        return false;
    }
    value = 0;
    NodeType type = node->GetNodeType();
    if (type == NODE_TYPE_BITS) {
        return GetBitsValue<unsigned long>(node, false, value);
    }
    if (type != NODE_TYPE_NORMAL || info->basicType > MAX_READ_CODE) {
        return false;
    }
    return ReadField(node, node->GetNodeBitSize() / BITS_PER_BYTE, value);
}

// Bit nodes are sign-extended whatever their type, signed codes are read with the size of their
// type, and the rest go through the unsigned read.
bool MsgTree::GetValue(const IMsgNode *node, long &value) const
{
    const ValueInfo *info = (node == nullptr || m_buffer == nullptr) ? nullptr : node->GetValueInfo();
    if (info == nullptr) {
        return false;
    }
    value = 0;
    if (node->GetNodeType() == NODE_TYPE_BITS) {
        return GetBitsValue<long>(node, true, value);
    }
    if (!node->IsSignedValue()) {
        unsigned long raw = 0;
        bool ok = GetValue(node, raw);
        value = static_cast<long>(raw);
        return ok;
    }
    unsigned int size = MsgBaseNode::BasicTypeSize(info->basicType);
    unsigned long raw = 0;
    if (size == 0 || !ReadField(node, size, raw)) {
        return false;
    }
    unsigned int bits = size * BITS_PER_BYTE;
    // Sign extension: the byte 0xFE has bit 7 set, so bits 8 and up are filled with ones and the
    // result is -2. An 8-byte value needs none, and a shift by 64 would be undefined.
    if (bits < 64 && ((raw >> (bits - 1)) & 1UL) != 0) {
        raw |= ~0UL << bits;
    }
    value = static_cast<long>(raw);
    return true;
}

template <typename T>
bool MsgTree::GetBitsValue(const IMsgNode *node, bool isSigned, T &value) const
{
    if (node == nullptr || node->GetParentNode() == nullptr || m_buffer == nullptr) {
        return false;
    }
    unsigned long bitOffset = node->GetNodeBitOffset();
    unsigned long bitSize = node->GetNodeBitSize();
    unsigned long firstByte = bitOffset / BITS_PER_BYTE;
    unsigned long endBit = bitOffset + bitSize;
    // Example: offset 13 and size 5 start in byte 1 and end before bit 18, so (18 + 7) / 8 - 1 = 2
    // bytes are read. The bytes 0xA0, 0x02 give 0x02A0; shifted right by 5 and masked to 5 bits
    // that is 21, or -11 when signed.
    unsigned long byteCount = (endBit + BITS_PER_BYTE - 1) / BITS_PER_BYTE - firstByte;
    unsigned long word = 0;
    // The limit applies to the bytes touched, not to the field: 60 bits starting at bit 5 of a
    // byte span 9 bytes and are refused.
    if (byteCount > MAX_VALUE_BYTES || !ReadBytes(firstByte, static_cast<unsigned int>(byteCount), word)) {
        return false;
    }
    unsigned long raw = word >> (bitOffset % BITS_PER_BYTE);
    // A 64-bit field needs no mask, and shifting by 64 would be undefined.
    if (bitSize < 64) {
        raw &= (1UL << bitSize) - 1;
    }
    if (isSigned && bitSize > 0 && bitSize < 64 && ((raw >> (bitSize - 1)) & 1UL) != 0) {
        raw |= ~0UL << bitSize;
    }
    value = static_cast<T>(raw);
    return true;
}

// The template body lives in this source file, so other files can link only to the instantiations
// named here; a further type needs its own line.
template bool MsgTree::GetBitsValue<unsigned long>(const IMsgNode *, bool, unsigned long &) const;
template bool MsgTree::GetBitsValue<long>(const IMsgNode *, bool, long &) const;

// Succeeds only for an array of basic type 0 whose value info has a name. The text runs to the
// first NUL or, without one, to the full length of the array, so the record need not hold a
// terminator. A failure leaves the string empty.
bool MsgTree::GetValue(const IMsgNode *node, std::string &value) const
{
    value.clear();
    if (node == nullptr || m_buffer == nullptr || node->GetValueInfo() == nullptr ||
        node->GetValueInfo()->name == nullptr || node->GetNodeType() != NODE_TYPE_ARRAY ||
        node->GetValueInfo()->basicType != 0) {
        return false;
    }
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    if (!GetBuffer(node, data, length) || length == 0 || data == nullptr) {
        return false;
    }
    value = EscapeJsonString(std::string(reinterpret_cast<const char *>(data), length));
    return true;
}

// ORs the effective filters of the nodes: nodes with 1 and 2 give 3. A node that resolves to 0xFF
// sets all 8 bits.
unsigned int MsgTree::GetFilter() const
{
    if (m_rootNode == nullptr) {
        return FILTER_INHERIT;
    }
    unsigned int filter = m_rootNode->GetFilter();
    bool ok = TraverseBreadthFirst([&filter](IMsgNode &node) {
        filter |= node.GetFilter();
        return PROCESS_CONTINUE;
    });
    return ok ? filter : FILTER_INHERIT;
}

std::string EscapeJsonString(const std::string &input)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        // Taken as unsigned, so that bytes from 0x80 up do not turn negative where char is signed
        // and pass the test for control bytes.
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            break;
        }
        switch (byte) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x2F: out += "\\/"; break;
            case 0x5C: out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u00";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 0x0F];
                } else {
                    out += c;
                }
                break;
        }
    }
    return out;
}

MsgTreeFactory &MsgTreeFactory::GetInstance()
{
    static MsgTreeFactory instance;
    return instance;
}

// Null when the tree cannot be allocated. A new tree has neither root nor buffer, so walks return
// false and reads fail until these are set.
std::shared_ptr<IMsgTree> MsgTreeFactory::CreateMsgTree() const
{
    auto *tree = new (std::nothrow) MsgTree();
    if (tree == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<IMsgTree>(tree);
}
