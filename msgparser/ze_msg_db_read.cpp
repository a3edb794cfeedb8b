/*
 * Runs the SQL that turns rows of two SQLite tables into plain structs, once Open has set up the
 * connection. The loaders let ExecQuery step to the first row, then read columns by position and
 * call NextRow until Eof; a result without rows counts as failure. Tree blobs are inflated into
 * buffers owned by the reader and the returned rows only point into them, so the next
 * LoadTreeByIds that inflates serials overwrites them.
 */
#include "msgparser/ze_msg_db_read.h"

#include <cstdlib>
#include <zstd.h>

#include "securec.h"
#include "utils/kiv_byte_order.h"
#include "utils/kiv_logger.h"

namespace {
constexpr const char *MSG_TREE_TABLE = "t_msg_tree";
constexpr const char *MSG_NODE_TABLE = "t_msg_node";
constexpr int SERIAL_PREFIX_LEN = 4;
// The positions belong to "select *" and so depend on the column order of the tables. Column 0 is
// the id in both; positions 1 and 2 differ in meaning between them.
constexpr int COL_ID = 0;
constexpr int COL_NAME = 1;
constexpr int COL_TYPE_NODE_ID = 2;
constexpr int COL_TYPE_NAME_ID = 3;
constexpr int COL_ROOT_NODE_ID = 1;
constexpr int COL_ALARM_ID = 2;
constexpr int COL_CACHE_FLAG = 3;
constexpr int COL_TREE_SERIAL = 4;

char *CopyName(const std::string &text)
{
    // One byte more for the terminator: "abc" takes 4. The memory comes from malloc because the
    // receivers release names with free.
    size_t size = text.size() + 1;
    auto *name = static_cast<char *>(malloc(size));
    if (name == nullptr) {
        return nullptr;
    }
    if (memcpy_s(name, size, text.c_str(), size) != EOK) {
        free(name);
        return nullptr;
    }
    return name;
}
} // namespace

ZeMsgDbRead::~ZeMsgDbRead()
{
    if (m_db != nullptr) {
        (void)sqlite3_close(m_db);
        m_db = nullptr;
    }
}

bool ZeMsgDbRead::Open(const std::string &dbPath)
{
    if (m_db != nullptr) {
        (void)sqlite3_close(m_db);
        m_db = nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) {
        // A failed open may still hand out a handle that has to be closed.
        (void)sqlite3_close(db);
        KIV_LOGE("ZeMsgDbRead::Open fail, failed to open db, dbPath: %s", dbPath.c_str());
        return false;
    }
    m_db = db;
    // The timeout belongs to the connection, so a new handle needs the stored value again.
    SetBusyTimeout(m_busyTimeout);
    return true;
}

void ZeMsgDbRead::SetBusyTimeout(int ms)
{
    m_busyTimeout = ms;
    if (m_db != nullptr) {
        (void)sqlite3_busy_timeout(m_db, ms);
    }
}

std::string ZeMsgDbRead::ConvertIdListToStr(const std::unordered_set<unsigned int> &ids)
{
    std::string text;
    for (unsigned int id : ids) {
        text += std::to_string(id);
        text += ",";
    }
    // Ids 3 and 7 give "3,7" or "7,3", as the set has no order; an empty set gives empty text.
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

std::string ZeMsgDbRead::GetIdsStr(const std::unordered_set<unsigned long> &ids)
{
    std::string text;
    for (unsigned long id : ids) {
        // SQLite integers are signed 64-bit, so with a 64-bit long a key with its top bit set is
        // written as a negative number: 0xFFFFFFFFFFFFFFFF becomes -1. GetS64Field and a cast to
        // unsigned long turn it back on reading.
        text += std::to_string(static_cast<long>(id));
        text += ",";
    }
    while (!text.empty() && text.back() == ',') {
        text.pop_back();
    }
    return text;
}

// The caller owns the returned statement; ExecQuery passes that duty on to the ZeMsgDbQuery it
// returns.
sqlite3_stmt *ZeMsgDbRead::Compile(const char *sql)
{
    if (m_db == nullptr) {
        KIV_LOGE("ZeMsgDbRead::Compile fail, m_db is nullptr");
        return nullptr;
    }
    sqlite3_stmt *statement = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare(m_db, sql, -1, &statement, &tail) != SQLITE_OK) {
        (void)sqlite3_finalize(statement);
        KIV_LOGE("ZeMsgDbRead::Compile fail, failed to sqlite3_prepare");
        return nullptr;
    }
    return statement;
}

ZeMsgDbQuery ZeMsgDbRead::ExecQuery(const char *sql)
{
    if (m_db == nullptr) {
        KIV_LOGI("ZeMsgDbRead::ExecQuery fail, m_db is nullptr");
        return ZeMsgDbQuery();
    }
    sqlite3_stmt *statement = Compile(sql);
    int result = statement == nullptr ? SQLITE_ERROR : sqlite3_step(statement);
    // The first row is already current in the returned query, so loops read before they call
    // NextRow; stepping first would skip it.
    if (result == SQLITE_ROW) {
        return ZeMsgDbQuery(statement, false, true);
    }
    if (result == SQLITE_DONE) {
        KIV_LOGI("ZeMsgDbRead::ExecQuery done, sql: %s", sql);
        return ZeMsgDbQuery(statement, true, true);
    }
    if (statement != nullptr) {
        (void)sqlite3_finalize(statement);
    }
    KIV_LOGI("ZeMsgDbRead::ExecQuery invalidation, sql: %s", sql);
    // This empty query reports Eof just like a result without rows, so the loaders treat both
    // alike.
    return ZeMsgDbQuery();
}

bool ZeMsgDbRead::LoadNodeTableByNodeIds(const std::unordered_set<unsigned int> &ids,
                                         std::unordered_map<unsigned int, NodeTable> &rows)
{
    std::string sql = std::string("select * from ") + MSG_NODE_TABLE + " where id in ( " + ConvertIdListToStr(ids) +
                      " );";
    ZeMsgDbQuery query = ExecQuery(sql.c_str());
    // Ids without a row go unreported as long as one row is found; an empty id list matches
    // nothing and ends here.
    if (query.Eof()) {
        KIV_LOGE("ZeMsgDbRead::LoadNodeTableByNodeIds fail, failed to ExecQuery cmd: %s", sql.c_str());
        return false;
    }
    while (!query.Eof()) {
        NodeTable row;
        row.id = static_cast<unsigned int>(query.GetIntField(COL_ID, 0));
        row.name = CopyName(query.GetStringField(COL_NAME, ""));
        row.typeNodeId = static_cast<unsigned int>(query.GetIntField(COL_TYPE_NODE_ID, 0));
        row.typeNameId = static_cast<unsigned int>(query.GetIntField(COL_TYPE_NAME_ID, 0));
        if (!rows.emplace(row.id, row).second) {
            // The first row of an id stays; the duplicate's name would otherwise leak.
            free(row.name);
        }
        // On failure the rows read so far stay in the map with their names, and the caller has to
        // free them.
        if (!query.NextRow()) {
            KIV_LOGE("ZeMsgDbRead::LoadNodeTableByNodeIds fail, failed to NextRow cmd: %s", sql.c_str());
            return false;
        }
    }
    return true;
}

bool ZeMsgDbRead::DecompressTreeSerial(const unsigned char *blob, int blobLen, std::vector<unsigned char> &out)
{
    if (blob == nullptr || blobLen < SERIAL_PREFIX_LEN) {
        KIV_LOGE("ZeMsgDbRead::LoadTreeByIds fail, treeSerial blob is shorter than its length prefix, len: %d",
                 blobLen);
        return false;
    }
    // The prefix counts inflated bytes: the hex bytes 78 00 00 00 read as 120, which is two
    // records of 60 bytes.
    unsigned int unCmpLen = ReadLe32(blob);
    if (unCmpLen == 0) {
        KIV_LOGE("ZeMsgDbRead::LoadTreeByIds fail, treeSerial buff is empty");
        return false;
    }
    if (unCmpLen > MAX_SERIAL_BYTES) {
        KIV_LOGE("ZeMsgDbRead::LoadTreeByIds fail, treeSerial too large, unCmpLen: %u, limit: %u", unCmpLen,
                 MAX_SERIAL_BYTES);
        return false;
    }
    const unsigned char *frame = blob + SERIAL_PREFIX_LEN;
    size_t frameLen = static_cast<size_t>(blobLen - SERIAL_PREFIX_LEN);
    // A frame that declares another size is refused before the buffer is made that large.
    unsigned long long declared = ZSTD_getFrameContentSize(frame, frameLen);
    // An unknown or unreadable size passes on to ZSTD_decompress, whose result is compared with
    // the prefix afterwards.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared != unCmpLen) {
        KIV_LOGE("ZeMsgDbRead::Open LoadTreeByIds, failed to ZSTD_decompress, treeSerialSize: %u, unCmpLen: %u, "
                 "detail: %s", static_cast<unsigned int>(declared), unCmpLen, "frame content size differs");
        return false;
    }
    out.assign(unCmpLen, 0);
    size_t result = ZSTD_decompress(out.data(), unCmpLen, frame, frameLen);
    if (ZSTD_isError(result) || result != unCmpLen) {
        KIV_LOGE("ZeMsgDbRead::Open LoadTreeByIds, failed to ZSTD_decompress, treeSerialSize: %u, unCmpLen: %u, "
                 "detail: %s", static_cast<unsigned int>(result), unCmpLen, ZSTD_getErrorName(result));
        return false;
    }
    return true;
}

std::vector<unsigned char> &ZeMsgDbRead::NextSerialBuffer()
{
    // A deque grows at its end without moving its elements, so the serials that earlier rows point
    // to stay in place.
    if (m_serialBuffersUsed == m_serialBuffers.size()) {
        m_serialBuffers.emplace_back();
    }
    return m_serialBuffers[m_serialBuffersUsed++];
}

bool ZeMsgDbRead::LoadTreeByIds(const std::unordered_set<unsigned long> &ids, const std::string &idName,
                                bool skipSerial, std::unordered_map<unsigned int, TreeTable> &rows)
{
    std::string sql = std::string("select * from ") + MSG_TREE_TABLE + " where " + idName + " in ( " + GetIdsStr(ids) +
                      " );";
    ZeMsgDbQuery query = ExecQuery(sql.c_str());
    if (query.Eof()) {
        KIV_LOGE("ZeMsgDbRead::LoadTreeByIds fail, failed to ExecQuery cmd: %s", sql.c_str());
        return false;
    }
    // A serial load starts again at the first buffer and overwrites the previous serials. A
    // skipSerial call touches no buffer, which lets UpdateTreeInfo look up sub trees while the
    // main tree's serial is still needed.
    if (!skipSerial) {
        m_serialBuffersUsed = 0;
    }
    size_t totalBytes = 0;
    while (!query.Eof()) {
        TreeTable row;
        row.treeId = static_cast<unsigned int>(query.GetIntField(COL_ID, 0));
        row.nodeId = static_cast<unsigned int>(query.GetIntField(COL_ROOT_NODE_ID, 0));
        row.alarmId = static_cast<unsigned long>(query.GetS64Field(COL_ALARM_ID, 0));
        row.cacheFlag = query.GetIntField(COL_CACHE_FLAG, 0) != 0;
        int blobLen = 0;
        const unsigned char *blob = query.GetBlobField(COL_TREE_SERIAL, blobLen);
        // A repeated tree id is not inflated again, since emplace below keeps the first row.
        if (blob != nullptr && blobLen != 0 && !skipSerial && rows.find(row.treeId) == rows.end()) {
            std::vector<unsigned char> &storage = NextSerialBuffer();
            if (!DecompressTreeSerial(blob, blobLen, storage)) {
                return false;
            }
            // The limit holds for the sum as well: two serials of 40,000,000 bytes each pass
            // singly but exceed the 60,000,000 allowed per call.
            totalBytes += storage.size();
            if (totalBytes > MAX_SERIAL_BYTES) {
                KIV_LOGE("ZeMsgDbRead::LoadTreeByIds fail, treeSerials too large, total: %zu", totalBytes);
                return false;
            }
            row.treeSerial.buf = storage.data();
            row.treeSerial.len = static_cast<unsigned int>(storage.size());
        }
        rows.emplace(row.treeId, row);
        if (!query.NextRow()) {
            return false;
        }
    }
    return true;
}

bool ZeMsgDbRead::LoadMsgKeyIds(std::unordered_set<unsigned long> &keys)
{
    std::string sql = std::string("select DISTINCT alarm_id from ") + MSG_TREE_TABLE + ";";
    ZeMsgDbQuery query = ExecQuery(sql.c_str());
    if (query.Eof()) {
        KIV_LOGE("ZeMsgDbRead::LoadTreeByIds fail, failed to ExecQuery cmd: %s", sql.c_str());
        return false;
    }
    while (!query.Eof()) {
        // Casting back to unsigned restores keys that are stored as negative numbers.
        keys.insert(static_cast<unsigned long>(query.GetS64Field(0, 0)));
        if (!query.NextRow()) {
            return false;
        }
    }
    return true;
}
