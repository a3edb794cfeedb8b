#ifndef KIV_TESTS_MSGPARSER_MSG_DB_FIXTURE_H
#define KIV_TESTS_MSGPARSER_MSG_DB_FIXTURE_H

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgparser/ze_msg_db_read.h"

namespace MsgDbFixture {

constexpr unsigned int NONE = 0xFFFFFFFF;

inline unsigned long MsgKey(unsigned long moduleId, unsigned long msgType, unsigned long id)
{
    return moduleId << 32 | msgType << 16 | id;
}

// Serial records of one record type; Add links each record under its parent in call order.
class LayoutBuilder {
public:
    struct Field {
        Field(unsigned int nodeIdIn, unsigned int typeIdIn, unsigned int bitOffsetIn, unsigned int bitSizeIn,
              unsigned int nodeTypeIn = 0, std::vector<unsigned int> dimsIn = {}, unsigned int arrayIndexIn = NONE,
              unsigned int filterIn = 0xFF, unsigned int aliasIn = 0)
            : nodeId(nodeIdIn), typeId(typeIdIn), bitOffset(bitOffsetIn), bitSize(bitSizeIn), nodeType(nodeTypeIn),
              dims(std::move(dimsIn)), arrayIndex(arrayIndexIn), filter(filterIn), alias(aliasIn)
        {
        }
        unsigned int nodeId = 0;
        unsigned int typeId = 0;
        unsigned int bitOffset = 0;
        unsigned int bitSize = 0;
        unsigned int nodeType = 0;
        std::vector<unsigned int> dims;
        unsigned int arrayIndex = NONE;
        unsigned int filter = 0xFF;
        unsigned int alias = 0;
    };
    unsigned int Add(unsigned int parent, const Field &field);
    void SetCtrl(unsigned int array, unsigned int ctrl) { m_records[array].ctrlIndexId = ctrl; }
    SerialMsgNode &Record(unsigned int index) { return m_records[index]; }
    const std::vector<SerialMsgNode> &Records() const { return m_records; }

private:
    std::vector<SerialMsgNode> m_records;
};

// Little-endian bytes of the records, as the tree serial holds them after decompression.
std::vector<unsigned char> SerialBytes(const std::vector<SerialMsgNode> &records);
// The blob of t_msg_tree: 4-byte length prefix, then one zstd frame.
std::vector<unsigned char> CompressSerial(const std::vector<unsigned char> &serial);

// A message database file made for one test.
class TestDb {
public:
    explicit TestDb(const std::string &name);
    ~TestDb();
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    const std::string &Path() const { return m_path; }
    void Exec(const std::string &sql);
    void AddNode(unsigned int id, const std::optional<std::string> &name, int typeNodeId, int typeNameId = -1);
    void AddTreeBlob(unsigned int id, unsigned int rootNodeId, unsigned long alarmId, bool cacheFlag,
                     const std::optional<std::vector<unsigned char>> &blob);
    void AddTree(unsigned int id, unsigned int rootNodeId, unsigned long alarmId, bool cacheFlag,
                 const std::vector<SerialMsgNode> &records);
    void Close();

private:
    std::string m_path;
    sqlite3 *m_db = nullptr;
};

// One record type under key (tree 24, root node 100 "R"): every other node id below 4000000 gets a
// field row "f<id>" (typed UINT32) unless names gives another name (nullopt: a NULL name), every
// structure type id (25 to 999) a tree row with the type name "T<id>".
void AddRecordType(TestDb &db, const std::vector<SerialMsgNode> &records, unsigned long key, bool cacheFlag = false,
                   const std::map<unsigned int, std::optional<std::string>> &names = {});

// Keys of the sample record catalogue that the example database describes.
unsigned long WorkedExampleKey();  // 0x101/0x1, root "REC"
unsigned long RadioStatsKey();     // 0x101/0x2
unsigned long BitsUnionKey();      // 0x101/0x3
unsigned long LinkFailureKey();    // 0x101/0x10, plain indication
unsigned long SubEventKey(unsigned int subEventId); // 0x102/0x20, sub-events 0x21, 0x22
unsigned long SceneKeyMsgKey();    // 0x102/0x30
unsigned long TimeoutCnfKey();     // 0x103/0x40
std::vector<unsigned long> ExampleKeys();

// Writes the example database (the catalogue record types) into db.
void FillExampleDb(TestDb &db);
// The worked example record: a=-5, b=1,2,3, s="ab", st={1,2}, n=2, arr v=1,2,7,7, m=0, e=anything.
std::vector<unsigned char> WorkedExampleRecord();
constexpr const char *WORKED_EXAMPLE_JSON =
    "{\"REC\":{\"a\":-5,\"b\":[1,2,3],\"s\":\"ab\",\"st\":{\"x\":1,\"y\":2},\"n\":2,"
    "\"arr\":[{\"v\":1},{\"v\":2}],\"m\":0,\"e\":[]}}";

} // namespace MsgDbFixture

#endif
