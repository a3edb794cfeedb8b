#ifndef KIV_MSGPARSER_ZE_MSG_PARSER_H
#define KIV_MSGPARSER_ZE_MSG_PARSER_H

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgparser/imsg_tree.h"
#include "msgparser/ze_msg_db_read.h"

// The cached names of one node id. ownedName is the one string this record releases (the name
// that came from its own row); every other pointer is borrowed.
struct MsgNodeAttr {
    unsigned int id = 0xFFFFFFFF;
    const char *typeName = nullptr;
    const char *name = nullptr;
    const char *secondTypeName = nullptr;
    char *ownedName = nullptr;
};

// Turns a message key into a message tree through the message database.
class ZeMsgParser {
public:
    // Trees that would expand past this many nodes are refused.
    static constexpr size_t MAX_TREE_NODES = 1000000;
    // Name references followed one by one stop at this depth.
    static constexpr unsigned int MAX_ATTR_REFERENCE_DEPTH = 64;

    explicit ZeMsgParser(std::shared_ptr<ZeMsgDbRead> zeMsgDbRead);
    virtual ~ZeMsgParser();
    ZeMsgParser(const ZeMsgParser &) = delete;
    ZeMsgParser &operator=(const ZeMsgParser &) = delete;

    virtual bool Open(const std::string &dbPath);
    virtual bool LoadMsgTreeByAlarmId(unsigned long alarmId);
    virtual std::shared_ptr<IMsgTree> GetMsgTreeByAlarmId(unsigned long alarmId);
    virtual void Clear();

    void InitBasicValueInfo();
    bool UpdateTreeInfo(unsigned long alarmId, TreeTable &row);
    bool ProcessNodeIds(const std::unordered_set<unsigned int> &ids, std::unordered_map<unsigned int, NodeTable> &rows);
    bool ProcessSubTreeIds(const std::unordered_set<unsigned long> &treeIds);
    bool GenerateStructValueInfo(unsigned int treeId, unsigned int nodeId);
    bool GetMsgNodeAttrById(unsigned int id, MsgNodeAttr &attr);
    bool LoadMsgNodeAttrById(unsigned int id, MsgNodeAttr &attr);
    bool UpdateNodeAttr(NodeTable row, MsgNodeAttr &attr);
    static void FreeNodeAttr(MsgNodeAttr &attr);

    // Construction (ze_msg_parser_construct.cpp).
    bool ConstructTree(const TreeTable &row);
    IMsgNode *ConstructMsgNode(SerialMsgNode &record);
    bool CompleteNodesRelationship(IMsgTree &tree, const std::vector<SerialMsgNode> &records,
                                   const std::vector<IMsgNode *> &nodes);
    // Name kept as spelled: it is part of the log texts below it.
    bool SetNodeRealtion(const SerialMsgNode &record, const std::vector<IMsgNode *> &nodes, IMsgNode &node);
    static const char *GetBitfieldTag(unsigned int byteSize);
    bool CompleteBasicArrayLeafNodes(IMsgNode &node);
    bool CompleteAllArrayNode(IMsgTree &tree, std::list<IMsgNode *> &templates);
    bool CompleteArrayNode(IMsgTree &tree, IMsgNode *element);
    IMsgNode *CloneSubTree(IMsgTree &tree, IMsgNode *source, unsigned int bitOffsetDelta);
    static void FreeMsgNodes(const std::vector<IMsgNode *> &nodes);

    size_t GetMsgTreeCount() const { return m_msgTreeMap.size(); }
    size_t GetValueInfoCount() const { return m_valueInfoMap.size(); }
    size_t GetNodeAttrCount() const { return m_nodeAttrMap.size(); }

private:
    bool ConstructSerialNodes(const TreeTable &row, unsigned int eleCnt, std::vector<SerialMsgNode> &records,
                              std::vector<IMsgNode *> &nodes);
    bool CheckSerialLinks(const std::vector<SerialMsgNode> &records);
    void FreeUnlinkedBuildNodes(const std::unordered_set<const IMsgNode *> &linked);
    bool FinishTreeNodes(IMsgNode *root);
    bool ReserveBuildNodes(unsigned long count, const char *caller);
    void TrackBuildNode(IMsgNode *node);
    void FreeBuildNodes();
    void ReleaseRows(std::unordered_map<unsigned int, NodeTable> &rows);

    std::shared_ptr<ZeMsgDbRead> m_zeMsgDbRead;
    std::unordered_map<unsigned int, const ValueInfo *> m_valueInfoMap;
    std::unordered_map<unsigned int, MsgNodeAttr> m_nodeAttrMap;
    std::unordered_map<unsigned long, std::shared_ptr<IMsgTree>> m_msgTreeMap;
    // The structure value infos this parser made, whatever id they were stored under.
    std::vector<ValueInfo *> m_ownedValueInfos;
    // Ids whose names are being resolved one by one (cycle guard).
    std::unordered_set<unsigned int> m_attrLoading;
    // Every node made by the construction under way: freed on failure, the unlinked ones on success.
    std::vector<IMsgNode *> m_buildNodes;
    bool m_building = false;
};

// Stateless process-wide factory of parsers, each around its own new reader.
class ZeMsgParserFactory {
public:
    static ZeMsgParserFactory &GetInstance();
    std::shared_ptr<ZeMsgParser> CreateZeMsgAgent() const;

private:
    ZeMsgParserFactory() = default;
};

#endif
