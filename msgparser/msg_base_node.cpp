/*
 * Implements the layout nodes: effective filters resolved through parent links, sizes and
 * signedness looked up from a basic type code, shallow copies, and a factory that allocates nodes.
 * Links, names and value infos are plain pointers that the nodes neither duplicate nor delete. A
 * subclass copies itself by letting the base fill the shared fields and then adding its own.
 * Creating and copying return null when the node cannot be allocated, so callers must check.
 */
#include "msgparser/msg_base_node.h"

#include <new>

namespace {
// Indexed by basic type code, in bytes: code 3 gives 2 and code 7 gives 8. Codes 15 to 18 give 0.
// A larger code has no entry and must be range-checked before the lookup.
constexpr unsigned int BASIC_TYPE_SIZES[BASIC_TYPE_FIXED_MAX + 1] = {
    1, 1, 1, 2, 2, 4, 4, 8, 8, 1, 4, 2, 1, 4, 8, 0, 0, 0, 0,
};

bool IsSignedCode(unsigned int code)
{
    return code == 0 || code == 1 || code == 3 || code == 5 || code == 7;
}
} // namespace

MsgBaseNode::MsgBaseNode(NodeType nodeType, const ValueInfo *valueInfo) : m_valueInfo(valueInfo), m_nodeType(nodeType)
{
}

unsigned int MsgBaseNode::BasicTypeSize(unsigned int code)
{
    return code <= BASIC_TYPE_FIXED_MAX ? BASIC_TYPE_SIZES[code] : 0;
}

// Walks up the parent links instead of recursing, so a deep tree costs no stack.
unsigned int MsgBaseNode::GetFilter() const
{
    if (m_filter != FILTER_INHERIT) {
        return m_filter;
    }
    // Example: own 0xFF, parent 0xFF and grandparent 1 give 1. If the chain ends without a set
    // filter, the result stays 0xFF.
    const IMsgNode *node = m_parentNode;
    while (node != nullptr) {
        unsigned int own = node->GetOwnFilter();
        if (own != FILTER_INHERIT) {
            return own;
        }
        node = node->GetParentNode();
    }
    return FILTER_INHERIT;
}

// The node and every node below it have the effective filter 0. Below a node whose filter is 0
// an inheriting node's filter is 0 too, so only the raw bytes of the descendants are checked.
bool MsgBaseNode::IsAllNA() const
{
    if ((m_filter != 0 && m_filter != FILTER_INHERIT) || GetFilter() != 0) {
        return false;
    }
    // The order of the visit does not matter, since a single nonzero own filter below settles the
    // answer.
    std::vector<const IMsgNode *> work;
    for (const IMsgNode *child = m_firstChildNode; child != nullptr; child = child->GetNextNode()) {
        work.push_back(child);
    }
    while (!work.empty()) {
        const IMsgNode *node = work.back();
        work.pop_back();
        unsigned int own = node->GetOwnFilter();
        if (own != 0 && own != FILTER_INHERIT) {
            return false;
        }
        for (const IMsgNode *child = node->GetFirstChildNode(); child != nullptr; child = child->GetNextNode()) {
            work.push_back(child);
        }
    }
    return true;
}

const char *MsgBaseNode::GetTypeName() const
{
    return m_valueInfo == nullptr ? nullptr : m_valueInfo->name;
}

unsigned int MsgBaseNode::GetTypeSize() const
{
    // Codes 15 to 18 yield the table's 0 even if the node has a bit size; only larger codes or a
    // missing value info fall back to the bit size.
    if (m_valueInfo != nullptr && m_valueInfo->basicType <= BASIC_TYPE_FIXED_MAX) {
        return BASIC_TYPE_SIZES[m_valueInfo->basicType];
    }
    return m_bitSize / 8;
}

bool MsgBaseNode::IsSignedValue() const
{
    return m_valueInfo != nullptr && IsSignedCode(m_valueInfo->basicType);
}

bool MsgBaseNode::IsStringValue() const
{
    return m_nodeType == NODE_TYPE_ARRAY && m_valueInfo != nullptr && m_valueInfo->basicType == 0;
}

// Shallow: the copy points at the same parent, children and sibling as the original, but none of
// them points back at it. A tree deletes along child links, so linking both nodes into one tree
// would reach the same children twice.
void MsgBaseNode::CopyBaseTo(MsgBaseNode &copy) const
{
    copy.m_parentNode = m_parentNode;
    copy.m_firstChildNode = m_firstChildNode;
    copy.m_nextNode = m_nextNode;
    copy.m_nodeName = m_nodeName;
    copy.m_valueInfo = m_valueInfo;
    copy.m_bitSize = m_bitSize;
    copy.m_bitOffset = m_bitOffset;
    copy.m_filter = m_filter;
    copy.m_nodeType = m_nodeType;
    copy.m_aliasFlag = m_aliasFlag;
}

IMsgNode *MsgBaseNode::NodeCopy() const
{
    auto *copy = new (std::nothrow) MsgBaseNode(m_nodeType, m_valueInfo);
    if (copy != nullptr) {
        CopyBaseTo(*copy);
    }
    return copy;
}

IMsgNode *MsgArrayNode::NodeCopy() const
{
    auto *copy = new (std::nothrow) MsgArrayNode(GetNodeType(), GetValueInfo());
    if (copy != nullptr) {
        CopyBaseTo(*copy);
        copy->m_arrayDimension = m_arrayDimension;
    }
    return copy;
}

IMsgNode *MsgArrayChildNode::NodeCopy() const
{
    auto *copy = new (std::nothrow) MsgArrayChildNode(GetValueInfo());
    if (copy != nullptr) {
        CopyBaseTo(*copy);
        copy->m_arrayIndex = m_arrayIndex;
    }
    return copy;
}

MsgNodeFactory &MsgNodeFactory::GetInstance()
{
    static MsgNodeFactory instance;
    return instance;
}

IMsgNode *MsgNodeFactory::CreateMsgBaseNode(NodeType nodeType, const ValueInfo *valueInfo) const
{
    return new (std::nothrow) MsgBaseNode(nodeType, valueInfo);
}

IMsgNode *MsgNodeFactory::CreateMsgArrayNode(NodeType nodeType, const ValueInfo *valueInfo) const
{
    return new (std::nothrow) MsgArrayNode(nodeType, valueInfo);
}

IMsgNode *MsgNodeFactory::CreateMsgArrayChildNode(const ValueInfo *valueInfo) const
{
    return new (std::nothrow) MsgArrayChildNode(valueInfo);
}
