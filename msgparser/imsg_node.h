/*
 * Declares the abstract node from which a record layout is built as a tree. Code that walks a
 * layout starts at a node's first child and follows the next links, since no method returns a list
 * of children. The remaining accessors describe the field at that node, so a walker needs only
 * this interface and not the class behind it.
 */
#ifndef KIV_MSGPARSER_IMSG_NODE_H
#define KIV_MSGPARSER_IMSG_NODE_H

#include <vector>

#include "msgparser/msg_tree_types.h"

// One field of a record layout: links, name, type, bit position and filter.
class IMsgNode {
public:
    // Virtual so that deleting a node through an IMsgNode pointer runs the destructor of its real
    // class.
    virtual ~IMsgNode() = default;
    virtual IMsgNode *GetParentNode() const = 0;
    virtual void SetParentNode(IMsgNode *node) = 0;
    virtual IMsgNode *GetFirstChildNode() const = 0;
    virtual void SetFirstChildNode(IMsgNode *node) = 0;
    virtual IMsgNode *GetNextNode() const = 0;
    virtual void SetNextNode(IMsgNode *node) = 0;
    virtual IMsgNode *GetCtrlNode() const = 0;
    virtual void SetCtrlNode(IMsgNode *node) = 0;
    virtual const char *GetNodeName() const = 0;
    virtual void SetNodeName(const char *name) = 0;
    virtual bool IsAllNA() const = 0;
    // Compare GetOwnFilter, whose 0xFF marks a node that takes its parent's filter.
    virtual unsigned int GetFilter() const = 0;
    virtual void SetFilter(unsigned int filter) = 0;
    virtual const char *GetTypeName() const = 0;
    virtual unsigned int GetTypeSize() const = 0;
    virtual unsigned int GetNodeBitSize() const = 0;
    virtual void SetNodeBitSize(unsigned int bitSize) = 0;
    // Counted in bits, like the size above: 12 means one byte and four bits.
    virtual unsigned int GetNodeBitOffset() const = 0;
    virtual void SetNodeBitOffset(unsigned int bitOffset) = 0;
    virtual NodeType GetNodeType() const = 0;
    virtual void SetNodeType(NodeType type) = 0;
    virtual const ValueInfo *GetValueInfo() const = 0;
    virtual void SetValueInfo(const ValueInfo *valueInfo) = 0;
    virtual unsigned int GetArrayIndex() const = 0;
    virtual void SetArrayIndex(unsigned int index) = 0;
    // Returns the list by value, so each call builds a vector.
    virtual std::vector<unsigned int> GetArrayDimension() const = 0;
    virtual void SetArrayDimension(const std::vector<unsigned int> &dimension) = 0;
    virtual IMsgNode *NodeCopy() const = 0;
    virtual bool IsValid() const = 0;
    virtual bool IsSignedValue() const = 0;
    virtual bool IsStringValue() const = 0;
    virtual void SetAliasFlag(bool alias) = 0;
    virtual bool GetAliasFlag() const = 0;
    // Number of declared dimensions without copying the list (the renderer asks per node).
    virtual unsigned int GetArrayDimensionCount() const = 0;
    // The raw filter byte, 0xFF when the parent's filter applies.
    virtual unsigned int GetOwnFilter() const = 0;
};

#endif
