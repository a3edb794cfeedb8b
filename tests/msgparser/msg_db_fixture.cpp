/*
 * Builds small SQLite message databases for tests, plus a raw record whose JSON form is known.
 * LayoutBuilder collects node records linked by index, SerialBytes flattens them to little-endian
 * words, CompressSerial wraps those bytes in a zstd blob, and TestDb stores the blob in
 * t_msg_tree. Names live in t_msg_node and a tree row reaches its type name through root_node_id,
 * so a layout needs rows in both tables. The database file lasts as long as its TestDb object,
 * since the destructor deletes it.
 */
#include "msg_db_fixture.h"

#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <set>
#include <stdexcept>

namespace MsgDbFixture {

// The result is the record's position, used later as a parent or control index. parent must be
// NONE for a root or an index returned earlier. With a root at 0 and children at 1 and 2, record 0
// gets firstChildIndexId 1 and record 1 gets nextIndexId 2.
unsigned int LayoutBuilder::Add(unsigned int parent, const Field &field)
{
    SerialMsgNode record = {NONE, NONE, NONE, NONE, field.bitOffset, field.bitSize, field.nodeType,
                            field.arrayIndex, field.nodeId, field.typeId, field.filter, field.alias, {0, 0, 0}};
    for (size_t i = 0; i < field.dims.size() && i < 3; ++i) {
        record.dimension[i] = field.dims[i];
    }
    record.parentIndexId = parent;
    auto index = static_cast<unsigned int>(m_records.size());
    if (parent != NONE) {
        unsigned int child = m_records[parent].firstChildIndexId;
        if (child == NONE) {
            m_records[parent].firstChildIndexId = index;
        } else {
            while (m_records[child].nextIndexId != NONE) {
                child = m_records[child].nextIndexId;
            }
            m_records[child].nextIndexId = index;
        }
    }
    m_records.push_back(record);
    return index;
}

// A record takes 15 words of 4 bytes, 60 in all, and the order of the array below fixes the stored
// format. Shifting puts the low byte first on any host: 472 (0x1D8) becomes D8 01 00 00.
std::vector<unsigned char> SerialBytes(const std::vector<SerialMsgNode> &records)
{
    std::vector<unsigned char> bytes;
    for (const SerialMsgNode &record : records) {
        const unsigned int fields[15] = {record.parentIndexId, record.firstChildIndexId, record.nextIndexId,
                                         record.ctrlIndexId, record.bitOffset, record.bitSize, record.nodeType,
                                         record.arrayIndex, record.nodeId, record.typeId, record.filter,
                                         record.aliasFlag, record.dimension[0], record.dimension[1],
                                         record.dimension[2]};
        for (unsigned int value : fields) {
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
            }
        }
    }
    return bytes;
}

// The prefix holds the uncompressed length, not the frame's size: the worked example's 13 records
// make 780 bytes, so it reads 0C 03 00 00. The buffer starts at zstd's worst case and is cut to
// the real size afterwards.
std::vector<unsigned char> CompressSerial(const std::vector<unsigned char> &serial)
{
    std::vector<unsigned char> blob(4 + ZSTD_compressBound(serial.size()));
    auto len = static_cast<unsigned int>(serial.size());
    for (int i = 0; i < 4; ++i) {
        blob[i] = static_cast<unsigned char>(len >> (8 * i));
    }
    size_t size = ZSTD_compress(blob.data() + 4, blob.size() - 4, serial.data(), serial.size(), 3);
    if (ZSTD_isError(size)) {
        throw std::runtime_error("ZSTD_compress failed");
    }
    blob.resize(4 + size);
    return blob;
}

// The process id keeps parallel test processes apart, but two live objects in one process need
// different names. A leftover file is removed first, because create table would fail on a table
// that already exists.
TestDb::TestDb(const std::string &name)
{
    const char *tmp = getenv("TMPDIR");
    m_path = std::string(tmp != nullptr ? tmp : "/tmp") + "/kiv_msgparser_" + name + "_" + std::to_string(getpid()) +
             ".db";
    (void)unlink(m_path.c_str());
    if (sqlite3_open(m_path.c_str(), &m_db) != SQLITE_OK) {
        throw std::runtime_error("cannot create " + m_path);
    }
    Exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
    Exec("create table t_msg_tree (id INTEGER, root_node_id INTEGER, alarm_id INTEGER, cache_flag INTEGER, "
         "tree_serial BLOB);");
    Exec("create table t_msg_node (id INTEGER, name TEXT, type_node_id INTEGER, type_name_id INTEGER);");
}

TestDb::~TestDb()
{
    Close();
    (void)unlink(m_path.c_str());
}

// Resetting m_db lets a test close the database early and the destructor call this again without
// closing the connection twice.
void TestDb::Close()
{
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

void TestDb::Exec(const std::string &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error != nullptr ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error("sql failed: " + text + ": " + sql);
    }
}

// An unset name is stored as SQL NULL, not as an empty string. The id is bound as 64 bits because
// values above 0x7FFFFFFF would turn negative in sqlite3_bind_int.
void TestDb::AddNode(unsigned int id, const std::optional<std::string> &name, int typeNodeId, int typeNameId)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(m_db, "insert into t_msg_node values (?, ?, ?, ?);", -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, id);
    if (name) {
        sqlite3_bind_text(stmt, 2, name->c_str(), -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(stmt, 2);
    }
    sqlite3_bind_int(stmt, 3, typeNodeId);
    sqlite3_bind_int(stmt, 4, typeNameId);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        sqlite3_finalize(stmt);
        throw std::runtime_error("insert node failed");
    }
    sqlite3_finalize(stmt);
}

// An unset blob gives a row that names a type through rootNodeId but carries no layout. alarmId
// needs 64 bits, as the keys hold the module id above bit 31.
void TestDb::AddTreeBlob(unsigned int id, unsigned int rootNodeId, unsigned long alarmId, bool cacheFlag,
                         const std::optional<std::vector<unsigned char>> &blob)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(m_db, "insert into t_msg_tree values (?, ?, ?, ?, ?);", -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_bind_int64(stmt, 2, rootNodeId);
    sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(alarmId));
    sqlite3_bind_int(stmt, 4, cacheFlag ? 1 : 0);
    if (blob) {
        sqlite3_bind_blob(stmt, 5, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(stmt, 5);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        sqlite3_finalize(stmt);
        throw std::runtime_error("insert tree failed");
    }
    sqlite3_finalize(stmt);
}

void TestDb::AddTree(unsigned int id, unsigned int rootNodeId, unsigned long alarmId, bool cacheFlag,
                     const std::vector<SerialMsgNode> &records)
{
    AddTreeBlob(id, rootNodeId, alarmId, cacheFlag, CompressSerial(SerialBytes(records)));
}

// The sets drop duplicates; the tables have no unique key, so a repeated insert would quietly add
// a second row. Keep record node ids off 900 + type id, which the type names take: type 25 uses
// node 925.
void AddRecordType(TestDb &db, const std::vector<SerialMsgNode> &records, unsigned long key, bool cacheFlag,
                   const std::map<unsigned int, std::optional<std::string>> &names)
{
    std::set<unsigned int> nodeIds;
    std::set<unsigned int> typeIds;
    for (const SerialMsgNode &record : records) {
        nodeIds.insert(record.nodeId);
        typeIds.insert(record.typeId);
    }
    db.AddNode(100, std::string("R"), -1);
    for (unsigned int id : nodeIds) {
        if (id >= 24 && id != 100 && id < 4000000) {
            auto it = names.find(id);
            db.AddNode(id, it != names.end() ? it->second : std::optional<std::string>("f" + std::to_string(id)), 6);
        }
    }
    for (unsigned int id : typeIds) {
        // Type 24 is left out because the record type's own tree, added last, takes that id. Lower
        // ids, such as 6 for UINT32, get no tree row.
        if (id > 24 && id < 1000) {
            db.AddNode(900 + id, "T" + std::to_string(id), -1);
            db.AddTreeBlob(id, 900 + id, 0, false, std::nullopt);
        }
    }
    db.AddTree(24, 100, key, cacheFlag, records);
}

// MsgKey packs module, message type and id: SubEventKey(0x21) gives 0x0000010200020021. Type and
// id must fit in 16 bits, or they run into the field above.
unsigned long WorkedExampleKey() { return MsgKey(0x101, 0, 0x1); }
unsigned long RadioStatsKey() { return MsgKey(0x101, 0, 0x2); }
unsigned long BitsUnionKey() { return MsgKey(0x101, 0, 0x3); }
unsigned long LinkFailureKey() { return MsgKey(0x101, 1, 0x10); }
unsigned long SubEventKey(unsigned int subEventId) { return MsgKey(0x102, 2, subEventId); }
unsigned long SceneKeyMsgKey() { return MsgKey(0x102, 1, 0x30); }
unsigned long TimeoutCnfKey() { return MsgKey(0x103, 0, 0x40); }

// The order matches FillExampleDb; a record type added there needs its key here too.
std::vector<unsigned long> ExampleKeys()
{
    return {WorkedExampleKey(), RadioStatsKey(), BitsUnionKey(), LinkFailureKey(), SubEventKey(0x21),
            SubEventKey(0x22), SceneKeyMsgKey(), TimeoutCnfKey()};
}

namespace {
using F = LayoutBuilder::Field;

// Types are referenced in two ways. In t_msg_node, st points to node 101, which holds its type
// name. In the layout, st has type id 25, the tree row whose root_node_id is 101, so the row added
// at the end ties both together.
void AddWorkedExample(TestDb &db)
{
    db.AddNode(100, "REC", -1);
    db.AddNode(101, "ST", -1);
    db.AddNode(102, "ARR_ELEM", -1);
    const char *fields[] = {"a", "b", "s", "st", "x", "y", "n", "arr", "v", "m", "e"};
    const int types[] = {5, 2, 0, 101, 4, 4, 6, 102, 6, 6, 6};
    for (unsigned int i = 0; i < 11; ++i) {
        db.AddNode(110 + i, std::string(fields[i]), types[i]);
    }
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{100, 24, 0, 472});
    b.Add(root, F{110, 5, 0, 32});
    b.Add(root, F{111, 2, 32, 24, 1, {3}});
    b.Add(root, F{112, 0, 56, 64, 1, {8}});
    unsigned int st = b.Add(root, F{113, 25, 120, 32});
    b.Add(st, F{114, 4, 120, 16});
    b.Add(st, F{115, 4, 136, 16});
    unsigned int n = b.Add(root, F{116, 6, 152, 32});
    unsigned int arr = b.Add(root, F{117, 26, 184, 128, 1, {4}});
    b.SetCtrl(arr, n);
    // One record with index 0 describes the element layout; the other three elements get no
    // records. An element is 32 bits, so element i lies at 184 + 32 * i.
    unsigned int elem = b.Add(arr, F{117, 26, 184, 32, 0, {}, 0});
    b.Add(elem, F{118, 6, 184, 32});
    unsigned int m = b.Add(root, F{119, 6, 312, 32});
    unsigned int e = b.Add(root, F{120, 6, 344, 128, 1, {4}});
    b.SetCtrl(e, m);
    db.AddTree(24, 100, WorkedExampleKey(), false, b.Records());
    db.AddTreeBlob(25, 101, 0, false, std::nullopt);
    db.AddTreeBlob(26, 102, 0, false, std::nullopt);
}

// RADIO_STATS { UINT32 rssiCount; INT16 rsrp; UINT8 band; char cell[6]; UINT8 nbrNum; NBR nbr[3] (ctrl nbrNum);
//               CELL_INFO info (filter 1: keyed by its type name) }, NBR { UINT16 pci; INT8 rsrq; UINT8 pad }.
void AddRadioStats(TestDb &db)
{
    db.AddNode(200, "RADIO_STATS", -1);
    db.AddNode(201, "NBR", -1);
    db.AddNode(202, "CELL_INFO", -1);
    const char *fields[] = {"rssiCount", "rsrp", "band", "cell", "nbrNum", "nbr", "pci", "rsrq", "pad", "info",
                            "earfcn"};
    const int types[] = {6, 3, 2, 0, 2, 201, 4, 1, 2, 202, 6};
    for (unsigned int i = 0; i < 11; ++i) {
        db.AddNode(210 + i, std::string(fields[i]), types[i]);
    }
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{200, 27, 0, 256});
    b.Add(root, F{210, 6, 0, 32});
    b.Add(root, F{211, 3, 32, 16});
    b.Add(root, F{212, 2, 48, 8});
    b.Add(root, F{213, 0, 56, 48, 1, {6}});
    unsigned int nbrNum = b.Add(root, F{214, 2, 104, 8});
    unsigned int nbr = b.Add(root, F{215, 28, 112, 96, 1, {3}});
    b.SetCtrl(nbr, nbrNum);
    unsigned int elem = b.Add(nbr, F{215, 28, 112, 32, 0, {}, 0});
    b.Add(elem, F{216, 4, 112, 16});
    b.Add(elem, F{217, 1, 128, 8});
    b.Add(elem, F{218, 2, 136, 8});
    // info spans 48 bits but its child covers 32, so bits 240 to 255 belong to no described
    // member.
    unsigned int info = b.Add(root, F{219, 29, 208, 48, 0, {}, NONE, 1});
    b.Add(info, F{220, 6, 208, 32});
    db.AddTree(27, 200, RadioStatsKey(), true, b.Records());
    db.AddTreeBlob(28, 201, 0, false, std::nullopt);
    db.AddTreeBlob(29, 202, 0, false, std::nullopt);
}

// BITS_REC { bitfield16 { UINT16 lo:3; UINT16 mid:5; INT16 hi:8 }; IN_LINE_UNION u { UINT32 word; UINT8 bytes[4] };
//            UINT16 grid[2][3]; }
void AddBitsUnion(TestDb &db)
{
    db.AddNode(300, "BITS_REC", -1);
    const char *fields[] = {"lo", "mid", "hi", "u", "word", "bytes", "grid"};
    const int types[] = {4, 4, 3, 20, 6, 2, 4};
    for (unsigned int i = 0; i < 7; ++i) {
        db.AddNode(310 + i, std::string(fields[i]), types[i]);
    }
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{300, 30, 0, 144});
    // The storage unit has node id 0, which gets no name row. lo, mid and hi fill its 16 bits as 3
    // + 5 + 8, with offsets counted from the start of the record.
    unsigned int unit = b.Add(root, F{0, 4, 0, 16, 2});
    b.Add(unit, F{310, 4, 0, 3, 3});
    b.Add(unit, F{311, 4, 3, 5, 3});
    b.Add(unit, F{312, 3, 8, 8, 3});
    unsigned int u = b.Add(root, F{313, 20, 16, 32});
    b.Add(u, F{314, 6, 16, 32});
    b.Add(u, F{315, 2, 16, 32, 1, {4}});
    b.Add(root, F{316, 4, 48, 96, 1, {2, 3}});
    db.AddTree(30, 300, BitsUnionKey(), false, b.Records());
}

// A structure of plain numbers under its own tree id and key.
void AddPlain(TestDb &db, unsigned int treeId, unsigned int nodeBase, const std::string &typeName, unsigned long key)
{
    // Takes the four node ids from nodeBase to nodeBase + 3, so bases must be at least 4 apart.
    // The fields fill 32 + 16 + 64 = 112 bits.
    db.AddNode(nodeBase, typeName, -1);
    db.AddNode(nodeBase + 1, std::string("cause"), 6);
    db.AddNode(nodeBase + 2, std::string("count"), 4);
    db.AddNode(nodeBase + 3, std::string("delta"), 7);
    LayoutBuilder b;
    unsigned int root = b.Add(NONE, F{nodeBase, treeId, 0, 112});
    b.Add(root, F{nodeBase + 1, 6, 0, 32});
    b.Add(root, F{nodeBase + 2, 4, 32, 16});
    b.Add(root, F{nodeBase + 3, 7, 48, 64});
    db.AddTree(treeId, nodeBase, key, false, b.Records());
}
} // namespace

// The helpers use separate tree and node ids. AddRecordType also takes tree 24 and node 100, so
// fill a database with one or the other, not both.
void FillExampleDb(TestDb &db)
{
    AddWorkedExample(db);
    AddRadioStats(db);
    AddBitsUnion(db);
    AddPlain(db, 31, 400, "LINK_FAIL", LinkFailureKey());
    AddPlain(db, 32, 410, "SUB_EVENT_A", SubEventKey(0x21));
    AddPlain(db, 33, 420, "SUB_EVENT_B", SubEventKey(0x22));
    AddPlain(db, 34, 430, "SCENE_KEY", SceneKeyMsgKey());
    AddPlain(db, 35, 440, "TIMEOUT_CNF", TimeoutCnfKey());
}

// Byte positions are the bit offsets of AddWorkedExample divided by 8: n at bit 152 is byte 19,
// and the 472 bits make 59 bytes. Bytes left at 0 also end the text "ab" inside the 8-byte s.
std::vector<unsigned char> WorkedExampleRecord()
{
    std::vector<unsigned char> record(59, 0);
    auto put32 = [&record](size_t at, unsigned int value) {
        for (int i = 0; i < 4; ++i) {
            record[at + i] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    put32(0, static_cast<unsigned int>(-5));
    record[4] = 1;
    record[5] = 2;
    record[6] = 3;
    record[7] = 'a';
    record[8] = 'b';
    record[15] = 1; // x
    record[17] = 2; // y
    put32(19, 2);   // n
    put32(23, 1);
    put32(27, 2);
    // n is 2, so these last two elements must not appear in the expected JSON.
    put32(31, 7);
    put32(35, 7);
    // A count of 0 makes e an empty list in the expected JSON, although its four slots are filled.
    put32(39, 0);   // m
    put32(43, 9);   // e: anything
    put32(47, 9);
    put32(51, 9);
    put32(55, 9);
    return record;
}

} // namespace MsgDbFixture
