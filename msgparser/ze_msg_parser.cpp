/*
 * Prepares what a message tree needs from the database: its serial, the names its nodes refer to
 * and the types of its sub trees. LoadMsgTreeByAlarmId drives this through UpdateTreeInfo and then
 * hands the row to ConstructTree; GetMsgTreeByAlarmId returns the result. Names live in
 * m_nodeAttrMap, while types in m_valueInfoMap and other attributes only borrow their text, so
 * Clear empties these maps together. Names come in one batch first, and later requests for others
 * are loaded one at a time, following type references recursively.
 */
#include "msgparser/ze_msg_parser.h"

#include <cstdlib>
#include <new>

#include "utils/kiv_byte_order.h"
#include "utils/kiv_logger.h"

namespace {
constexpr unsigned int UNNAMED_BASIC_TYPE = 101;
// Byte positions inside a 60-byte record: nodeId is the ninth 4-byte field of SerialMsgNode (8 x 4
// = 32) and typeId follows at 36. Both must move along with the struct.
constexpr unsigned int SERIAL_NODE_ID_OFFSET = 32;
constexpr unsigned int SERIAL_TYPE_ID_OFFSET = 36;
constexpr float MAX_LOAD_FACTOR = 1.0F;

// Index = type code; unnamed codes are never registered.
const ValueInfo BASIC_VALUE_INFOS[BASIC_TYPE_COUNT] = {
    {"char", 0},                     // 0
    {"INT8", 1},                     // 1
    {"UINT8", 2},                    // 2
    {"INT16", 3},                    // 3
    {"UINT16", 4},                   // 4
    {"INT32", 5},                    // 5
    {"UINT32", 6},                   // 6
    {"INT64", 7},                    // 7
    {"UINT64", 8},                   // 8
    {"boolean", 9},                  // 9
    {nullptr, UNNAMED_BASIC_TYPE},   // 10
    {nullptr, UNNAMED_BASIC_TYPE},   // 11
    {nullptr, UNNAMED_BASIC_TYPE},   // 12
    {"pointer", 13},                 // 13
    {"pointer_u64", 14},             // 14
    {nullptr, UNNAMED_BASIC_TYPE},   // 15
    {nullptr, UNNAMED_BASIC_TYPE},   // 16
    {nullptr, UNNAMED_BASIC_TYPE},   // 17
    {nullptr, UNNAMED_BASIC_TYPE},   // 18
    {nullptr, UNNAMED_BASIC_TYPE},   // 19
    {"IN_LINE_UNION", 20},           // 20
    {nullptr, UNNAMED_BASIC_TYPE},   // 21
    {"IN_LINE_STRUCT", 22},          // 22
    {nullptr, UNNAMED_BASIC_TYPE},   // 23
};

// Passing a null pointer to %s is undefined, so log calls go through this.
const char *OrNull(const char *text)
{
    return text == nullptr ? "null" : text;
}
} // namespace

ZeMsgParser::ZeMsgParser(std::shared_ptr<ZeMsgDbRead> zeMsgDbRead) : m_zeMsgDbRead(std::move(zeMsgDbRead))
{
    m_valueInfoMap.max_load_factor(MAX_LOAD_FACTOR);
    m_nodeAttrMap.max_load_factor(MAX_LOAD_FACTOR);
    m_msgTreeMap.max_load_factor(MAX_LOAD_FACTOR);
    // With the built-in types registered here, references to them are answered without the
    // database.
    InitBasicValueInfo();
}

ZeMsgParser::~ZeMsgParser()
{
    Clear();
    FreeBuildNodes();
}

void ZeMsgParser::InitBasicValueInfo()
{
    for (unsigned int code = 0; code < BASIC_TYPE_COUNT; ++code) {
        const ValueInfo &info = BASIC_VALUE_INFOS[code];
        if (info.name == nullptr) {
            continue;
        }
        // Built-in entries point into the static table and are not listed in m_ownedValueInfos, so
        // Clear does not delete them.
        m_valueInfoMap[code] = &info;
        MsgNodeAttr attr;
        attr.id = code;
        attr.typeName = info.name;
        m_nodeAttrMap[code] = attr;
    }
}

bool ZeMsgParser::Open(const std::string &dbPath)
{
    if (m_zeMsgDbRead == nullptr) {
        KIV_LOGE("ZeMsgParser::Open fail, m_zeMsgDbRead is nullptr");
        return false;
    }
    return m_zeMsgDbRead->Open(dbPath);
}

bool ZeMsgParser::LoadMsgTreeByAlarmId(unsigned long alarmId)
{
    if (m_msgTreeMap.find(alarmId) != m_msgTreeMap.end()) {
        return true;
    }
    // A key that is not held drops all trees, names and types before it is looked up, so a load
    // that fails afterwards does not bring the old tree back.
    if (!m_msgTreeMap.empty()) {
        KIV_LOGI("ZeMsgParser::LoadMsgTreeByAlarmId, clear tree, current msgTree num: %u",
                 static_cast<unsigned int>(m_msgTreeMap.size()));
        Clear();
    }
    // UpdateTreeInfo fills row and registers names and types before ConstructTree uses them. The
    // serial in row points into the reader's buffer, so no other serial load may come between the
    // two.
    TreeTable row;
    if (!UpdateTreeInfo(alarmId, row)) {
        KIV_LOGE("ZeMsgParser::LoadMsgTreeByAlarmId fail, failed to UpdateTreeInfo, alarmId: 0x%llx",
                 static_cast<unsigned long long>(alarmId));
        return false;
    }
    if (!ConstructTree(row)) {
        KIV_LOGE("ZeMsgParser::LoadMsgTreeByAlarmId fail, failed to ConstructTree, alarmId: 0x%llx",
                 static_cast<unsigned long long>(alarmId));
        return false;
    }
    return true;
}

// Looks up without loading, so LoadMsgTreeByAlarmId has to run first for this key.
std::shared_ptr<IMsgTree> ZeMsgParser::GetMsgTreeByAlarmId(unsigned long alarmId)
{
    auto it = m_msgTreeMap.find(alarmId);
    if (it == m_msgTreeMap.end()) {
        KIV_LOGE("ZeMsgParser::LoadMsgTreeByAlarmId fail, there is no msg tree of msgKey:0x%llx",
                 static_cast<unsigned long long>(alarmId));
        return nullptr;
    }
    return it->second;
}

// Collects the ids found in the serial in one pass, then fetches the names as a batch, registers
// the tree's own type and finally those of its sub trees. Names come first because
// GenerateStructValueInfo takes the type name from the root node's attributes.
bool ZeMsgParser::UpdateTreeInfo(unsigned long alarmId, TreeTable &row)
{
    if (alarmId == 0 || m_zeMsgDbRead == nullptr) {
        KIV_LOGE("ZeMsgParser::UpdateTreeInfo fail, m_zeMsgDbRead is nullptr or msgKey:0x%llx is invalids",
                 static_cast<unsigned long long>(alarmId));
        return false;
    }
    std::unordered_map<unsigned int, TreeTable> rows;
    if (!m_zeMsgDbRead->LoadTreeByIds({alarmId}, "alarm_id", false, rows)) {
        KIV_LOGE("ZeMsgParser::UpdateTreeInfo fail, failed to LoadTreeByIds, id name: %s", "alarm_id");
        return false;
    }
    std::unordered_set<unsigned int> nodeIds;
    std::unordered_set<unsigned long> subTreeIds;
    for (const auto &[treeId, loaded] : rows) {
        nodeIds.insert(loaded.nodeId);
        if (loaded.alarmId == alarmId) {
            row = loaded;
        }
        if (loaded.treeSerial.buf == nullptr || loaded.treeSerial.len < SERIAL_MSG_NODE_SIZE) {
            continue;
        }
        // Integer division leaves out a partial record: 130 bytes give 2 records and the last 10
        // bytes are ignored.
        unsigned int count = loaded.treeSerial.len / SERIAL_MSG_NODE_SIZE;
        for (unsigned int i = 0; i < count; ++i) {
            const unsigned char *record = loaded.treeSerial.buf + static_cast<size_t>(i) * SERIAL_MSG_NODE_SIZE;
            unsigned int nodeId = ReadLe32(record + SERIAL_NODE_ID_OFFSET);
            unsigned int typeId = ReadLe32(record + SERIAL_TYPE_ID_OFFSET);
            // Lower ids are codes of the built-in table and are not looked up in the database.
            if (nodeId >= BASIC_TYPE_COUNT) {
                nodeIds.insert(nodeId);
            }
            // A record may refer to its own tree; that type is registered from row further down
            // and needs no sub tree lookup.
            if (typeId >= BASIC_TYPE_COUNT && typeId != treeId) {
                subTreeIds.insert(typeId);
            }
        }
    }
    std::unordered_map<unsigned int, NodeTable> scratch;
    if (!ProcessNodeIds(nodeIds, scratch)) {
        KIV_LOGE("ZeMsgParser::UpdateTreeInfo fail, failed to ProcessNodeIds, alarmId: 0x%llx",
                 static_cast<unsigned long long>(alarmId));
        return false;
    }
    if (!GenerateStructValueInfo(row.treeId, row.nodeId)) {
        KIV_LOGE("ZeMsgParser::UpdateTreeInfo fail, failed to GenerateStructValueInfo, treeId: %u, nodeId: %u",
                 row.treeId, row.nodeId);
        return false;
    }
    if (!ProcessSubTreeIds(subTreeIds)) {
        KIV_LOGE("ZeMsgParser::UpdateTreeInfo fail, failed to ProcessSubTreeIds, alarmId: 0x%llx",
                 static_cast<unsigned long long>(alarmId));
        return false;
    }
    return true;
}

void ZeMsgParser::ReleaseRows(std::unordered_map<unsigned int, NodeTable> &rows)
{
    for (auto &entry : rows) {
        free(entry.second.name);
        entry.second.name = nullptr;
    }
    rows.clear();
}

bool ZeMsgParser::ProcessNodeIds(const std::unordered_set<unsigned int> &ids,
                                 std::unordered_map<unsigned int, NodeTable> &rows)
{
    if (m_zeMsgDbRead == nullptr) {
        KIV_LOGE("ZeMsgParser::ProcessNodeIds fail, m_zeMsgDbRead is nullptr");
        return false;
    }
    // A failed load may have filled part of rows, and those names have to be freed as well.
    if (!m_zeMsgDbRead->LoadNodeTableByNodeIds(ids, rows)) {
        ReleaseRows(rows);
        KIV_LOGE("ZeMsgParser::ProcessNodeIds fail, failed to LoadNodeTableByNodeIds");
        return false;
    }
    bool ok = true;
    for (auto &[id, row] : rows) {
        if (row.name == nullptr) {
            KIV_LOGE("ZeMsgParser::ProcessNodeIds fail, name of nodeId: %u is nullptr", id);
            ok = false;
            break;
        }
        if (m_nodeAttrMap.find(row.id) != m_nodeAttrMap.end()) {
            KIV_LOGI("ZeMsgParser::ProcessNodeIds, repeated nodeAttr.id: %u, name: %s", row.id, row.name);
            continue;
        }
        MsgNodeAttr attr;
        attr.id = row.id;
        attr.ownedName = row.name;
        // INVALID_INDEX_ID marks a row that names a type itself. Other rows get only name here:
        // unlike UpdateNodeAttr, this batch path does not follow the type reference.
        if (row.typeNodeId == INVALID_INDEX_ID) {
            attr.typeName = row.name;
        } else {
            attr.name = row.name;
        }
        // The map entry takes over the text; otherwise ReleaseRows would free it while the entry
        // still points to it.
        row.name = nullptr;
        m_nodeAttrMap[attr.id] = attr;
    }
    // Rows not taken over (repeated ones, and the rest after a failure) release their names.
    ReleaseRows(rows);
    return ok;
}

bool ZeMsgParser::GenerateStructValueInfo(unsigned int treeId, unsigned int nodeId)
{
    MsgNodeAttr attr;
    if (!GetMsgNodeAttrById(nodeId, attr)) {
        KIV_LOGE("ZeMsgParser::GenerateStructValueInfo fail, failed to GetMsgNodeAttrById");
        return false;
    }
    // The new entry borrows its name from the node attributes and must not outlive them; Clear
    // drops both.
    ValueInfo *info = attr.typeName == nullptr ? nullptr : new (std::nothrow) ValueInfo{attr.typeName, BASIC_TYPE_STRUCT};
    if (info == nullptr) {
        KIV_LOGE("ZeMsgParser::GenerateStructValueInfo fail, failed to create ValueInfo, typeDesc.typeName: %s, "
                 "nodeId: %u", OrNull(attr.typeName), nodeId);
        return false;
    }
    // A tree id that is already registered keeps its first entry, and that counts as success.
    if (!m_valueInfoMap.emplace(treeId, info).second) {
        delete info;
        return true;
    }
    m_ownedValueInfos.push_back(info);
    return true;
}

bool ZeMsgParser::ProcessSubTreeIds(const std::unordered_set<unsigned long> &treeIds)
{
    // An empty list would match no row, which LoadTreeByIds reports as failure, so a tree without
    // sub trees ends here.
    if (treeIds.empty()) {
        return true;
    }
    if (m_zeMsgDbRead == nullptr) {
        KIV_LOGE("ZeMsgParser::ProcessSubTreeIds fail, m_zeMsgDbRead is nullptr");
        return false;
    }
    std::unordered_map<unsigned int, TreeTable> rows;
    // Serials are skipped because only the root node ids are needed and the main tree's serial
    // must survive for ConstructTree.
    if (!m_zeMsgDbRead->LoadTreeByIds(treeIds, "id", true, rows)) {
        KIV_LOGE("ZeMsgParser::ProcessSubTreeIds fail, failed to LoadTreeByIds, id name: %s", "id");
        return false;
    }
    for (const auto &[treeId, row] : rows) {
        if (!GenerateStructValueInfo(treeId, row.nodeId)) {
            KIV_LOGE("ZeMsgParser::ProcessSubTreeIds fail, failed to GenerateStructValueInfo, treeId: %u, "
                     "nodeId: %u", treeId, row.nodeId);
            return false;
        }
    }
    return true;
}

// Answers from the map or loads the entry, going through LoadMsgNodeAttrById and UpdateNodeAttr
// and back here for each referenced type. The caller gets a copy whose pointers are borrowed: it
// must not free them, and database names in it end with Clear.
bool ZeMsgParser::GetMsgNodeAttrById(unsigned int id, MsgNodeAttr &attr)
{
    auto it = m_nodeAttrMap.find(id);
    if (it != m_nodeAttrMap.end()) {
        attr = it->second;
        return true;
    }
    if (!LoadMsgNodeAttrById(id, attr)) {
        KIV_LOGE("ZeMsgParser::GetMsgNodeAttrById fail, failed to LoadMsgNodeAttrById, id: %u", id);
        return false;
    }
    m_nodeAttrMap[id] = attr;
    return true;
}

bool ZeMsgParser::LoadMsgNodeAttrById(unsigned int id, MsgNodeAttr &attr)
{
    if (m_zeMsgDbRead == nullptr) {
        KIV_LOGE("ZeMsgParser::Open LoadMsgNodeAttrById, m_zeMsgDbRead is nullptr");
        return false;
    }
    // A hostile database may chain or loop its type references; both end the load.
    if (m_attrLoading.find(id) != m_attrLoading.end()) {
        // If 500 refers to 600 and 600 back to 500, the second request for 500 finds it still
        // loading and the whole chain fails.
        KIV_LOGE("ZeMsgParser::LoadMsgNodeAttrById fail, reference cycle at id: %u", id);
        return false;
    }
    if (m_attrLoading.size() >= MAX_ATTR_REFERENCE_DEPTH) {
        KIV_LOGE("ZeMsgParser::LoadMsgNodeAttrById fail, references deeper than %u, id: %u",
                 MAX_ATTR_REFERENCE_DEPTH, id);
        return false;
    }
    std::unordered_map<unsigned int, NodeTable> rows;
    if (!m_zeMsgDbRead->LoadNodeTableByNodeIds({id}, rows)) {
        ReleaseRows(rows);
        KIV_LOGE("ZeMsgParser::LoadMsgNodeAttrById fail, failed to LoadNodeTableByNodeIds");
        return false;
    }
    auto it = rows.find(id);
    if (it == rows.end()) {
        ReleaseRows(rows);
        KIV_LOGE("ZeMsgParser::LoadMsgNodeAttrById fail, there is no id: %u", id);
        return false;
    }
    NodeTable row = it->second;
    // UpdateNodeAttr takes over this name, so it is removed before ReleaseRows frees the others.
    it->second.name = nullptr;
    ReleaseRows(rows);
    m_attrLoading.insert(id);
    bool ok = UpdateNodeAttr(row, attr);
    // Removed after a failure too, or a later request for this id would be taken for a cycle.
    m_attrLoading.erase(id);
    if (!ok) {
        KIV_LOGE("ZeMsgParser::LoadMsgNodeAttrById fail, failed to UpdateNodeAttr, nodeId: %u", id);
        return false;
    }
    attr.id = id;
    return true;
}

// Takes over row.name in every case: kept by attr on success, released on failure.
bool ZeMsgParser::UpdateNodeAttr(NodeTable row, MsgNodeAttr &attr)
{
    attr.ownedName = row.name;
    if (row.typeNodeId == INVALID_INDEX_ID) {
        attr.typeName = row.name;
    } else {
        // A row named "speed" with typeNodeId 6 gets name "speed" and, from the built-in entry,
        // typeName "UINT32".
        attr.name = row.name;
        MsgNodeAttr typeAttr;
        if (!GetMsgNodeAttrById(row.typeNodeId, typeAttr)) {
            KIV_LOGE("ZeMsgParser::UpdateNodeAttr fail, failed to GetMsgNodeAttrById, id: %u", row.typeNodeId);
            FreeNodeAttr(attr);
            return false;
        }
        attr.typeName = typeAttr.typeName;
    }
    if (row.typeNameId == INVALID_INDEX_ID) {
        return true;
    }
    MsgNodeAttr typeNameAttr;
    if (!GetMsgNodeAttrById(row.typeNameId, typeNameAttr)) {
        KIV_LOGE("ZeMsgParser::UpdateNodeAttr fail, failed to GetMsgNodeAttrById, typeNameId: %u", row.typeNameId);
        FreeNodeAttr(attr);
        return false;
    }
    // The second type name is borrowed from the entry of typeNameId, which keeps ownership.
    attr.secondTypeName = typeNameAttr.typeName;
    return true;
}

// Frees ownedName alone. The other pointers share that text, belong to another entry or point into
// the static table, so freeing them would release memory twice or hit constants.
void ZeMsgParser::FreeNodeAttr(MsgNodeAttr &attr)
{
    free(attr.ownedName);
    attr.ownedName = nullptr;
    attr.typeName = nullptr;
    attr.name = nullptr;
    attr.secondTypeName = nullptr;
}

void ZeMsgParser::Clear()
{
    for (auto &entry : m_nodeAttrMap) {
        FreeNodeAttr(entry.second);
    }
    m_nodeAttrMap.clear();
    m_valueInfoMap.clear();
    for (ValueInfo *info : m_ownedValueInfos) {
        delete info;
    }
    m_ownedValueInfos.clear();
    m_msgTreeMap.clear();
    // The cleared maps held the built-in types as well, so they are registered again for the next
    // load.
    InitBasicValueInfo();
}

ZeMsgParserFactory &ZeMsgParserFactory::GetInstance()
{
    static ZeMsgParserFactory instance;
    return instance;
}

// Each call pairs a new parser with its own reader, so parsers made here share no connection; Open
// has to follow before a tree can be loaded.
std::shared_ptr<ZeMsgParser> ZeMsgParserFactory::CreateZeMsgAgent() const
{
    auto *reader = new (std::nothrow) ZeMsgDbRead();
    if (reader == nullptr) {
        KIV_LOGE("ZeMsgParserFactory::CreateZeMsgAgent fail, failed to create ZeMsgDbRead");
        return nullptr;
    }
    // The reader is held before the parser is created, so it is released if that allocation fails.
    std::shared_ptr<ZeMsgDbRead> readerPtr(reader);
    auto *parser = new (std::nothrow) ZeMsgParser(readerPtr);
    if (parser == nullptr) {
        KIV_LOGE("ZeMsgParserFactory::CreateZeMsgAgent fail, failed to create ZeMsgParser");
        return nullptr;
    }
    return std::shared_ptr<ZeMsgParser>(parser);
}
