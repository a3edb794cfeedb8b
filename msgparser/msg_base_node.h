/*
 * Defines the nodes that make up a record layout, linked as parent, first child and next sibling,
 * plus the factory that creates them. The plain node stores the position in bits, the value info
 * and the filter, and gives neutral answers to array questions, so a walker can ask a node without
 * testing its class first. The array and element classes override just those answers. The links do
 * not own: destroying a node frees no neighbour, so whoever holds the tree must delete them.
 */
#ifndef KIV_MSGPARSER_MSG_BASE_NODE_H
#define KIV_MSGPARSER_MSG_BASE_NODE_H

#include <vector>

#include "msgparser/imsg_node.h"

// A plain node: a basic value, a structure, a bit-field unit or member; array operations are neutral.
class MsgBaseNode : public IMsgNode {
public:
    // The value info may be null; type queries then answer with null, false or the node's own bit
    // size. Only the pointer is kept, so the info must outlive the node.
    MsgBaseNode(NodeType nodeType, const ValueInfo *valueInfo);
    ~MsgBaseNode() override = default;

    IMsgNode *GetParentNode() const override { return m_parentNode; }
    void SetParentNode(IMsgNode *node) override { m_parentNode = node; }
    IMsgNode *GetFirstChildNode() const override { return m_firstChildNode; }
    void SetFirstChildNode(IMsgNode *node) override { m_firstChildNode = node; }
    IMsgNode *GetNextNode() const override { return m_nextNode; }
    void SetNextNode(IMsgNode *node) override { m_nextNode = node; }
    // Null tells callers that no element count limits the children.
    IMsgNode *GetCtrlNode() const override { return nullptr; }
    void SetCtrlNode(IMsgNode *) override {}
    const char *GetNodeName() const override { return m_nodeName; }
    void SetNodeName(const char *name) override { m_nodeName = name; }
    bool IsAllNA() const override;
    unsigned int GetFilter() const override;
    // Only the low 8 bits are kept: 0x101 is stored as 1, and 0x1FF as 0xFF, which means inherit.
    void SetFilter(unsigned int filter) override { m_filter = static_cast<unsigned char>(filter & 0xFF); }
    const char *GetTypeName() const override;
    unsigned int GetTypeSize() const override;
    unsigned int GetNodeBitSize() const override { return m_bitSize; }
    void SetNodeBitSize(unsigned int bitSize) override { m_bitSize = bitSize; }
    unsigned int GetNodeBitOffset() const override { return m_bitOffset; }
    void SetNodeBitOffset(unsigned int bitOffset) override { m_bitOffset = bitOffset; }
    NodeType GetNodeType() const override { return m_nodeType; }
    void SetNodeType(NodeType type) override { m_nodeType = type; }
    const ValueInfo *GetValueInfo() const override { return m_valueInfo; }
    void SetValueInfo(const ValueInfo *valueInfo) override { m_valueInfo = valueInfo; }
    // The invalid index marks a node that is not an array element, and ZeJsonMsg writes a key for
    // such a node.
    unsigned int GetArrayIndex() const override { return INVALID_ARRAY_INDEX; }
    void SetArrayIndex(unsigned int) override {}
    std::vector<unsigned int> GetArrayDimension() const override { return {}; }
    void SetArrayDimension(const std::vector<unsigned int> &) override {}
    IMsgNode *NodeCopy() const override;
    // A node is invalid until it gets a nonzero bit size. ZeJsonMsg stops its walk at an invalid
    // node and fails the record.
    bool IsValid() const override { return m_bitSize != 0; }
    bool IsSignedValue() const override;
    bool IsStringValue() const override;
    void SetAliasFlag(bool alias) override { m_aliasFlag = alias; }
    bool GetAliasFlag() const override { return m_aliasFlag; }
    unsigned int GetArrayDimensionCount() const override { return 0; }
    // The raw byte, 0xFF included; GetFilter resolves it through the parents.
    unsigned int GetOwnFilter() const override { return m_filter; }

    // Size in bytes of a basic type code (codes above 18 take the node's own size).
    static unsigned int BasicTypeSize(unsigned int code);

protected:
    void CopyBaseTo(MsgBaseNode &copy) const;

private:
    IMsgNode *m_parentNode = nullptr;
    IMsgNode *m_firstChildNode = nullptr;
    IMsgNode *m_nextNode = nullptr;
    const char *m_nodeName = nullptr;
    const ValueInfo *m_valueInfo = nullptr;
    // Size and offset count bits, the offset from the start of the record: a 2-byte field at byte
    // 4 has size 16 and offset 32.
    unsigned int m_bitSize = 0;
    unsigned int m_bitOffset = 0;
    unsigned char m_filter = FILTER_INHERIT;
    NodeType m_nodeType = NODE_TYPE_NORMAL;
    bool m_aliasFlag = false;
};

// An array: its children are the elements; a control node may hold the number of valid elements.
class MsgArrayNode : public MsgBaseNode {
public:
    MsgArrayNode(NodeType nodeType, const ValueInfo *valueInfo) : MsgBaseNode(nodeType, valueInfo) {}
    ~MsgArrayNode() override = default;

    IMsgNode *GetCtrlNode() const override { return m_ctrlNode; }
    void SetCtrlNode(IMsgNode *node) override { m_ctrlNode = node; }
    std::vector<unsigned int> GetArrayDimension() const override { return m_arrayDimension; }
    void SetArrayDimension(const std::vector<unsigned int> &dimension) override { m_arrayDimension = dimension; }
    // A nonzero count is what makes ZeJsonMsg write the node as an array, so the dimensions must
    // be set before rendering.
    unsigned int GetArrayDimensionCount() const override
    {
        return static_cast<unsigned int>(m_arrayDimension.size());
    }
    IMsgNode *NodeCopy() const override;

private:
    std::vector<unsigned int> m_arrayDimension;
    IMsgNode *m_ctrlNode = nullptr;
};

// One element of an array, with its position counted across all dimensions.
class MsgArrayChildNode : public MsgBaseNode {
public:
    // The type starts as normal because MsgTree reads whole-byte numbers from normal nodes.
    explicit MsgArrayChildNode(const ValueInfo *valueInfo) : MsgBaseNode(NODE_TYPE_NORMAL, valueInfo) {}
    ~MsgArrayChildNode() override = default;

    unsigned int GetArrayIndex() const override { return m_arrayIndex; }
    void SetArrayIndex(unsigned int index) override { m_arrayIndex = index; }
    IMsgNode *NodeCopy() const override;

private:
    // Compared with the array's element count during rendering: index 2 is listed when the count
    // is 3 or more.
    unsigned int m_arrayIndex = INVALID_ARRAY_INDEX;
};

// The raw pointers handed out belong to the caller until the node is linked below a tree's root;
// the tree's destructor then deletes it.
class MsgNodeFactory {
public:
    static MsgNodeFactory &GetInstance();
    IMsgNode *CreateMsgBaseNode(NodeType nodeType, const ValueInfo *valueInfo) const;
    IMsgNode *CreateMsgArrayNode(NodeType nodeType, const ValueInfo *valueInfo) const;
    IMsgNode *CreateMsgArrayChildNode(const ValueInfo *valueInfo) const;

private:
    MsgNodeFactory() = default;
};

#endif
