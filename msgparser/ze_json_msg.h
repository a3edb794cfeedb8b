#ifndef KIV_MSGPARSER_ZE_JSON_MSG_H
#define KIV_MSGPARSER_ZE_JSON_MSG_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgparser/imsg_tree.h"

class ZeMsgParser;

// Renders one raw modem record as compact JSON text through the record type's tree.
class ZeJsonMsg {
public:
    explicit ZeJsonMsg(std::shared_ptr<ZeMsgParser> zeMsgParser);
    virtual ~ZeJsonMsg();
    ZeJsonMsg(const ZeJsonMsg &) = delete;
    ZeJsonMsg &operator=(const ZeJsonMsg &) = delete;

    virtual bool Open(const std::string &dbPath);
    // true with jsonText set, or true with jsonText untouched when the record is not uploaded.
    virtual bool GetJsonContent(unsigned long msgKey, const unsigned char *buffer, unsigned int bufferLen,
                                std::string &jsonText);
    virtual bool GetFilter(unsigned long msgKey, unsigned int &filter);
    virtual bool GetAppCache(unsigned long msgKey, bool &appCache);
    // Merges texts of one message into {"KEY":[value,value,...]}.
    virtual bool ConcatenateArrayJson(const std::vector<std::string> &jsonTexts, std::string &jsonText);

    // Renders a tree that is already loaded: GetJsonContent after the lookup (shared with the reuse path).
    bool RenderTree(unsigned long msgKey, IMsgTree &tree, const unsigned char *buffer, unsigned int bufferLen,
                    std::string &jsonText);
    // Drops the working lists of the last rendering (a renderer kept for many records calls it).
    void ReleasePlaceholders();
    // This renderer renders only tree from now on (the render cache keeps one per tree, both
    // living as long as each other): a record's node list is kept and listed again for the next
    // record only when one of the element counts it read differs.
    void KeepListsFor(const IMsgTree *tree);

private:
    // A node to write with its depth and effective filter; an empty array's element is listed
    // as a placeholder (no node) that writes nothing.
    struct ListedNode {
        IMsgNode *node;
        unsigned int depth;
        unsigned int filter;
        bool placeholder;
    };
    using NodeList = std::vector<ListedNode>;

    std::shared_ptr<IMsgTree> GetMsgTree(unsigned long msgKey);
    bool ConvertTreeToText(IMsgTree &tree, std::string &out);
    bool ListNodes(IMsgTree &tree);
    void PushWork(IMsgNode *node, unsigned int depth, unsigned int filter, unsigned int parentFacts);
    bool WriteListedNode(const IMsgTree &tree, size_t index, bool &needComma, std::string &out);
    // A parent's facts for judging its children: a char array (children not listed), the control
    // field of its element count and that count as read from the record.
    struct ParentFacts {
        IMsgNode *node = nullptr;
        IMsgNode *ctrl = nullptr;
        unsigned long count = 0;
        bool charArray = false;
        bool read = false;
        bool negative = false;
    };
    static constexpr unsigned int NO_PARENT_FACTS = 0xFFFFFFFF;

    // An element count as the walk read it from the record.
    struct CountRead {
        IMsgNode *ctrl = nullptr;
        unsigned long count = 0;
        bool read = false;
        bool negative = false;
    };
    void ReadParentFacts(IMsgNode *parent, const IMsgTree &tree, ParentFacts &facts);
    static void ReadCount(const IMsgTree &tree, IMsgNode *ctrl, CountRead &got);
    bool ListStillHolds(const IMsgTree &tree) const;
    ProcessStatus JudgeNode(IMsgNode &node, const IMsgTree &tree, unsigned int depth, unsigned int filter,
                            const ParentFacts *known, NodeList &nodeList);
    void PrintLeftBrackets(unsigned int level, unsigned int arrayLevel, std::string &out) const;
    void PrintRightBrackets(unsigned int level, std::vector<unsigned int> &levelStack, std::string &out);
    bool ConvertNodeToText(const IMsgTree &tree, IMsgNode &node, unsigned int filter, bool isArray,
                           bool &needComma, std::string &out);
    bool IsCharArrayMsgNode(const IMsgNode &node) const;
    bool ConvertBaseNodeToText(const IMsgTree &tree, IMsgNode &node, unsigned int filter, bool &needComma,
                               std::string &out);
    bool ConvertArrayNodeToText(IMsgNode &node, unsigned int filter, bool &needComma, std::string &out);
    bool ConvertCharArrayNodeToText(const IMsgTree &tree, IMsgNode &node, unsigned int filter, bool &needComma,
                                    std::string &out);
    bool ConvertBaseNodeNameToText(IMsgNode &node, unsigned int filter, bool &needComma, std::string &out);
    bool ConvertValueToText(const IMsgTree &tree, long value, const IMsgNode &node, std::string &out);
    bool ConvertValueToText(const IMsgTree &tree, unsigned long value, const IMsgNode &node, std::string &out);
    bool ConvertValueToText(const IMsgTree &tree, const std::string &value, const IMsgNode &node,
                            std::string &out);
    std::string GetNodePrintName(const IMsgNode &node) const;
    const char *PrintName(const IMsgNode &node, unsigned int filter) const;
    void ParseJson(const std::string &text, std::string &key, std::string &value) const;
    bool OpensEmptyContainer(const NodeList &nodeList, size_t index) const;

    int m_arrayDepth = 0;
    std::shared_ptr<ZeMsgParser> m_zeMsgParser;
    // Working lists of one rendering, kept to reuse their storage.
    NodeList m_nodeList;
    std::vector<unsigned int> m_levelStack;
    struct WorkItem {
        IMsgNode *node = nullptr;
        unsigned int depth = 0;
        unsigned int filter = 0; // effective filter (FILTER_INHERIT up to the root: none set)
        unsigned int parentFacts = NO_PARENT_FACTS; // index into m_parents
    };
    std::vector<ParentFacts> m_parents;
    std::vector<WorkItem> m_work;
    // The node list kept for m_keptFor and the counts that decided it.
    const IMsgTree *m_keptFor = nullptr;
    bool m_listKept = false;
    mutable bool m_walkWarned = false;
    std::vector<CountRead> m_countsRead;
};

// Stateless process-wide factory: every renderer gets its own parser and database connection.
class ZeJsonMsgFactory {
public:
    static ZeJsonMsgFactory &GetInstance();
    std::shared_ptr<ZeJsonMsg> CreateZeJsonMsg() const;

private:
    ZeJsonMsgFactory() = default;
};

#endif
