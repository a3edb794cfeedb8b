#ifndef KIV_MSGPARSER_IMSG_TREE_H
#define KIV_MSGPARSER_IMSG_TREE_H

#include <functional>
#include <memory>
#include <string>

#include "msgparser/imsg_node.h"

// The layout of one record type; reads values out of the record attached with SetBuffer.
class IMsgTree {
public:
    using DepthFirstCallback = std::function<ProcessStatus(IMsgNode &, unsigned int)>;
    using BreadthFirstCallback = std::function<ProcessStatus(IMsgNode &)>;

    virtual ~IMsgTree() = default;
    virtual IMsgNode *GetRootNode() const = 0;
    virtual void SetRootNode(IMsgNode *root) = 0;
    virtual bool GetCacheFlag() const = 0;
    virtual void SetCacheFlag(bool cacheFlag) = 0;
    virtual bool TraverseDepthFirst(const DepthFirstCallback &callback) const = 0;
    virtual bool TraverseBreadthFirst(const BreadthFirstCallback &callback) const = 0;
    virtual bool TraverseBreadthFirst(const BreadthFirstCallback &callback, IMsgNode *start) const = 0;
    virtual bool GetBuffer(const IMsgNode *node, const unsigned char *&data, unsigned int &length) const = 0;
    virtual void SetBuffer(const unsigned char *buffer, unsigned int length) = 0;
    virtual bool GetValue(const IMsgNode *node, unsigned long &value) const = 0;
    virtual bool GetValue(const IMsgNode *node, long &value) const = 0;
    virtual bool GetValue(const IMsgNode *node, std::string &value) const = 0;
    virtual unsigned int GetFilter() const = 0;
};

// Escapes record text for use inside a JSON string; stops at the first NUL byte.
std::string EscapeJsonString(const std::string &input);

#endif
