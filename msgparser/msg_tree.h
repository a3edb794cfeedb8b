/*
 * Declares the tree that ties a layout to one record at a time. A caller sets the root once,
 * attaches a record, walks the nodes and reads their values, and can then attach the next record
 * to the same tree. The buffer pointer is shared by the value reads, so records are handled one
 * after another.
 */
#ifndef KIV_MSGPARSER_MSG_TREE_H
#define KIV_MSGPARSER_MSG_TREE_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "msgparser/imsg_tree.h"

// Owns every node reachable from the root; names, value infos and the record buffer are borrowed.
class MsgTree : public IMsgTree {
public:
    MsgTree() = default;
    ~MsgTree() override;
    // The destructor deletes the nodes, so a copy sharing the root would delete them twice.
    MsgTree(const MsgTree &) = delete;
    MsgTree &operator=(const MsgTree &) = delete;

    IMsgNode *GetRootNode() const override { return m_rootNode; }
    // The destructor deletes the nodes below the root held at that time, so they must come from
    // new.
    void SetRootNode(IMsgNode *root) override { m_rootNode = root; }
    bool GetCacheFlag() const override { return m_cacheFlag; }
    void SetCacheFlag(bool cacheFlag) override { m_cacheFlag = cacheFlag; }
    bool TraverseDepthFirst(const DepthFirstCallback &callback) const override;
    bool TraverseBreadthFirst(const BreadthFirstCallback &callback) const override;
    bool TraverseBreadthFirst(const BreadthFirstCallback &callback, IMsgNode *start) const override;
    bool GetBuffer(const IMsgNode *node, const unsigned char *&data, unsigned int &length) const override;
    void SetBuffer(const unsigned char *buffer, unsigned int length) override;
    bool GetValue(const IMsgNode *node, unsigned long &value) const override;
    bool GetValue(const IMsgNode *node, long &value) const override;
    bool GetValue(const IMsgNode *node, std::string &value) const override;
    unsigned int GetFilter() const override;

    // Instantiated for long and unsigned long only. The node must have a parent, and its bits may
    // touch at most 8 bytes.
    template <typename T>
    bool GetBitsValue(const IMsgNode *node, bool isSigned, T &value) const;

private:
    static void PushChildNode2List(const IMsgNode &node, unsigned int depth,
                                   std::vector<std::pair<IMsgNode *, unsigned int>> &work);
    static void PushChildNodeToQueue(const IMsgNode &node, std::deque<IMsgNode *> &queue);
    bool ReadBytes(unsigned long byteOffset, unsigned int count, unsigned long &word) const;
    bool ReadField(const IMsgNode *node, unsigned int count, unsigned long &word) const;

    bool m_cacheFlag = false;
    IMsgNode *m_rootNode = nullptr;
    // Null until a record is attached, and again once ZeJsonMsg has rendered it.
    const unsigned char *m_buffer = nullptr;
    unsigned int m_bufferLen = 0;
};

class MsgTreeFactory {
public:
    static MsgTreeFactory &GetInstance();
    std::shared_ptr<IMsgTree> CreateMsgTree() const;

private:
    MsgTreeFactory() = default;
};

#endif
