#ifndef KIV_MSGPARSER_ZE_MSG_DB_READ_H
#define KIV_MSGPARSER_ZE_MSG_DB_READ_H

#include <sqlite3.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgparser/ze_msg_db_query.h"

// One 60-byte record of a tree serial, all fields little-endian unsigned 32-bit.
struct SerialMsgNode {
    unsigned int parentIndexId;
    unsigned int firstChildIndexId;
    unsigned int nextIndexId;
    unsigned int ctrlIndexId;
    unsigned int bitOffset;
    unsigned int bitSize;
    unsigned int nodeType;
    unsigned int arrayIndex;
    unsigned int nodeId;
    unsigned int typeId;
    unsigned int filter;
    unsigned int aliasFlag;
    unsigned int dimension[3];
};
constexpr unsigned int SERIAL_MSG_NODE_SIZE = 60;
static_assert(sizeof(SerialMsgNode) == SERIAL_MSG_NODE_SIZE, "a serial record is 60 bytes");

struct TreeSerial {
    const unsigned char *buf = nullptr;
    unsigned int len = 0;
};

// One row of t_msg_tree as loaded.
struct TreeTable {
    unsigned int treeId = 0;
    unsigned int nodeId = 0;
    unsigned long alarmId = 0;
    bool cacheFlag = false;
    TreeSerial treeSerial;
};

// One row of t_msg_node as loaded; the receiver owns name (C allocator).
struct NodeTable {
    unsigned int id = 0;
    char *name = nullptr;
    unsigned int typeNodeId = 0;
    unsigned int typeNameId = 0;
};

// Reads the message database: names (t_msg_node) and compressed tree serials (t_msg_tree).
class ZeMsgDbRead {
public:
    // Serials that would describe more nodes than a tree may hold are refused before allocating.
    static constexpr unsigned int MAX_SERIAL_BYTES = 1000000U * SERIAL_MSG_NODE_SIZE;

    ZeMsgDbRead() = default;
    virtual ~ZeMsgDbRead();
    ZeMsgDbRead(const ZeMsgDbRead &) = delete;
    ZeMsgDbRead &operator=(const ZeMsgDbRead &) = delete;

    virtual bool Open(const std::string &dbPath);
    virtual void SetBusyTimeout(int ms);
    virtual bool LoadNodeTableByNodeIds(const std::unordered_set<unsigned int> &ids,
                                        std::unordered_map<unsigned int, NodeTable> &rows);
    virtual bool LoadTreeByIds(const std::unordered_set<unsigned long> &ids, const std::string &idName,
                               bool skipSerial, std::unordered_map<unsigned int, TreeTable> &rows);
    virtual bool LoadMsgKeyIds(std::unordered_set<unsigned long> &keys);

    static std::string ConvertIdListToStr(const std::unordered_set<unsigned int> &ids);
    static std::string GetIdsStr(const std::unordered_set<unsigned long> &ids);
    // Checks the length prefix and inflates the zstd frame behind it into out.
    static bool DecompressTreeSerial(const unsigned char *blob, int blobLen, std::vector<unsigned char> &out);

    ZeMsgDbQuery ExecQuery(const char *sql);
    sqlite3_stmt *Compile(const char *sql);

private:
    std::vector<unsigned char> &NextSerialBuffer();

    sqlite3 *m_db = nullptr;
    int m_busyTimeout = 0;
    // One buffer per row decompressed in the current call; reused (never shrunk) by later calls.
    std::deque<std::vector<unsigned char>> m_serialBuffers;
    size_t m_serialBuffersUsed = 0;
};

#endif
