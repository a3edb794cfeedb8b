/*
 * Exercises the SQLite reading layer, from id lists and single queries up to loaded node and tree
 * rows. ExecQuery returns a query object whose Eof, NextRow and field getters walk the result,
 * while the Load calls fill maps keyed by row id. A query without rows and one that does not
 * compile both appear to have ended, so the log is what separates them. A tree blob is a four-byte
 * length followed by zstd data, and the last test damages either part. Node names are heap strings
 * that the caller releases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_msg_db_read.h"

using namespace MsgDbFixture;
using KivPlatform::LogCapture;

namespace {
// Gives a counting pattern that wraps after 255. Different seeds make different contents, so
// mixed-up buffers show in a comparison.
std::vector<unsigned char> Bytes(size_t count, unsigned char seed)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i);
    }
    return bytes;
}

// The loaded names belong to the caller and come from the C heap, so they need free and not
// delete. Clearing the map alone would leak them.
void FreeRows(std::unordered_map<unsigned int, NodeTable> &rows)
{
    for (auto &entry : rows) {
        free(entry.second.name);
    }
    rows.clear();
}
} // namespace

TEST(ZeMsgDbRead, IdListTexts)
{
    EXPECT_EQ(ZeMsgDbRead::GetIdsStr({5}), "5");
    // These ids are 64 bits wide and printed as signed, since SQLite stores integers as signed
    // 64-bit values: all bits set becomes -1.
    EXPECT_EQ(ZeMsgDbRead::GetIdsStr({0xFFFFFFFFFFFFFFFFUL}), "-1");
    EXPECT_EQ(ZeMsgDbRead::GetIdsStr({}), "");
    EXPECT_EQ(ZeMsgDbRead::ConvertIdListToStr({}), "");
    std::string two = ZeMsgDbRead::ConvertIdListToStr({23, 41});
    // Either order is accepted, so callers must not rely on the sequence of the ids.
    EXPECT_TRUE(two == "23,41" || two == "41,23") << two;
    // Ids of 32 bits stay unsigned, in contrast to the 64-bit list, where all bits set gives -1.
    EXPECT_EQ(ZeMsgDbRead::ConvertIdListToStr({0xFFFFFFFFU}), "4294967295");
}

TEST(ZeMsgDbRead, OpenFailsOnAnUnusablePathAndQueriesNeedAConnection)
{
    LogCapture capture;
    ZeMsgDbRead reader;
    // The directory does not exist, so SQLite can neither open the file nor create it.
    EXPECT_FALSE(reader.Open("/nonexistent-dir/chr_msg.db"));
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::Open fail, failed to open db, dbPath: /nonexistent-dir/chr_msg.db",
                                 LOG_ERROR));
    // Without a connection the query comes back with no statement inside. Its methods can still be
    // called: they log and return neutral values.
    ZeMsgDbQuery query = reader.ExecQuery("select 1;");
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::ExecQuery fail, m_db is nullptr", LOG_INFO));
    EXPECT_EQ(reader.Compile("select 1;"), nullptr);
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::Compile fail, m_db is nullptr", LOG_ERROR));
    // Reporting the end here lets a loop that runs until Eof stop at once on a query that never
    // started.
    EXPECT_TRUE(query.Eof());
    EXPECT_TRUE(capture.Contains("[Eof:", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("ZeMsgDbQuery::NextRow fail, m_vm is nullptr", LOG_ERROR));
    EXPECT_FALSE(query.NextRow());
    int length = 0;
    EXPECT_EQ(query.GetBlobField(0, length), nullptr);
    EXPECT_TRUE(capture.Contains("ZeMsgDbQuery::GetBlobField fail, m_vm is nullptr", LOG_ERROR));
    // 0 is none of SQLite's type codes, which run from 1 to 5, so it cannot be mistaken for a real
    // column type.
    EXPECT_EQ(query.FieldDataType(0), 0);
    EXPECT_TRUE(capture.Contains("ZeMsgDbQuery::FieldDataType fail, m_vm is nullptr", LOG_ERROR));
}

TEST(ZeMsgDbRead, ExecQueryOutcomesAndFieldAccessors)
{
    TestDb db("exec");
    db.AddNode(30, std::nullopt, -1);
    LogCapture capture;
    ZeMsgDbRead reader;
    ASSERT_TRUE(reader.Open(db.Path()));

    // The statement is valid and merely matches nothing, so it is logged as done. The misspelt
    // table below ends the same way for Eof but fails at compilation.
    ZeMsgDbQuery none = reader.ExecQuery("select * from t_msg_node where id in ( 99 );");
    EXPECT_TRUE(none.Eof());
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::ExecQuery done, sql: select * from t_msg_node where id in ( 99 );",
                                 LOG_INFO));

    ZeMsgDbQuery bad = reader.ExecQuery("select * from no_such_table;");
    EXPECT_TRUE(bad.Eof());
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::Compile fail, failed to sqlite3_prepare", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::ExecQuery invalidation, sql: select * from no_such_table;", LOG_INFO));

    ZeMsgDbQuery row = reader.ExecQuery("select * from t_msg_node;");
    ASSERT_FALSE(row.Eof());
    EXPECT_EQ(row.FieldDataType(1), SQLITE_NULL);
    // The default replaces an SQL NULL, here in the name column, for each of the three getters.
    EXPECT_EQ(row.GetIntField(1, 42), 42);
    EXPECT_EQ(row.GetS64Field(1, -7), -7);
    EXPECT_EQ(row.GetStringField(1, "dflt"), "dflt");
    EXPECT_EQ(row.GetIntField(0, 0), 30);
    EXPECT_EQ(row.GetIntField(2, 0), -1);
    capture.Clear();
    // A column that does not exist gives 0 and not the default of 5: the default covers NULL only.
    EXPECT_EQ(row.GetIntField(9, 5), 0);
    EXPECT_TRUE(capture.Contains("ZeMsgDbQuery::FieldDataType fail, Invalid field index requested, col: 9",
                                 LOG_ERROR));
    int length = 0;
    EXPECT_EQ(row.GetBlobField(-1, length), nullptr);
    EXPECT_TRUE(capture.Contains("ZeMsgDbQuery::GetBlobField fail, Invalid field index requested, field: -1",
                                 LOG_ERROR));
    // NextRow succeeds although the single row is used up. Its result says that the step worked;
    // only Eof says whether a row is there.
    EXPECT_TRUE(row.NextRow());
    EXPECT_TRUE(row.Eof());
    EXPECT_TRUE(row.Finalize());
}

TEST(ZeMsgDbRead, LoadsNodeRowsWithEmptyNamesForNullAndFailsWhenNothingMatches)
{
    TestDb db("nodes");
    db.AddNode(30, std::nullopt, -1);
    db.AddNode(31, std::string("field"), 6, 30);
    // Two rows share id 31. The first one is kept, so the expected name is field and the type is
    // 6.
    db.AddNode(31, std::string("duplicate"), 7);
    ZeMsgDbRead reader;
    ASSERT_TRUE(reader.Open(db.Path()));
    std::unordered_map<unsigned int, NodeTable> rows;
    ASSERT_TRUE(reader.LoadNodeTableByNodeIds({30, 31}, rows));
    ASSERT_EQ(rows.size(), 2u);
    // A NULL name is loaded as an allocated empty string, so readers of a loaded row need no null
    // check.
    ASSERT_NE(rows[30].name, nullptr);
    EXPECT_STREQ(rows[30].name, "");
    // The stored -1 turns into the largest unsigned 32-bit value, which marks a missing type node.
    EXPECT_EQ(rows[30].typeNodeId, 0xFFFFFFFFu);
    EXPECT_STREQ(rows[31].name, "field");
    EXPECT_EQ(rows[31].typeNodeId, 6u);
    EXPECT_EQ(rows[31].typeNameId, 30u);
    // Besides releasing the names this empties the map, so the later check that it is empty tells
    // something about the failed load.
    FreeRows(rows);

    LogCapture capture;
    EXPECT_FALSE(reader.LoadNodeTableByNodeIds({7777}, rows));
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::LoadNodeTableByNodeIds fail, failed to ExecQuery cmd: select * from "
                                 "t_msg_node where id in ( 7777 );",
                                 LOG_ERROR));
    EXPECT_TRUE(rows.empty());
}

TEST(ZeMsgDbRead, LoadsTreeRowsAndDecompressesEachSerialIntoItsOwnBytes)
{
    TestDb db("trees");
    std::vector<unsigned char> first = Bytes(130, 1);
    std::vector<unsigned char> second = Bytes(60, 100);
    // Trees 24 and 25 share key 0x7, so one key can load several rows; the map is therefore keyed
    // by tree id.
    db.AddTreeBlob(24, 100, 0x7, true, CompressSerial(first));
    db.AddTreeBlob(25, 101, 0x7, false, CompressSerial(second));
    db.AddTreeBlob(26, 102, 0x8, false, std::nullopt);
    db.AddTreeBlob(27, 103, 0xFFFFFFFFFFFFFFFFUL, false, std::vector<unsigned char>{});
    ZeMsgDbRead reader;
    ASSERT_TRUE(reader.Open(db.Path()));
    std::unordered_map<unsigned int, TreeTable> rows;
    ASSERT_TRUE(reader.LoadTreeByIds({0x7}, "alarm_id", false, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[24].nodeId, 100u);
    EXPECT_EQ(rows[24].alarmId, 0x7u);
    EXPECT_TRUE(rows[24].cacheFlag);
    EXPECT_FALSE(rows[25].cacheFlag);
    ASSERT_EQ(rows[24].treeSerial.len, 130u);
    ASSERT_EQ(rows[25].treeSerial.len, 60u);
    // The first serial is compared after the second was decompressed, which would expose a buffer
    // shared by both rows.
    EXPECT_EQ(std::vector<unsigned char>(rows[24].treeSerial.buf, rows[24].treeSerial.buf + 130), first);
    EXPECT_EQ(std::vector<unsigned char>(rows[25].treeSerial.buf, rows[25].treeSerial.buf + 60), second);

    // Name-only loads leave the decompressed bytes alone.
    std::unordered_map<unsigned int, TreeTable> names;
    // Here the ids are matched against the id column, and true skips the serials: row 24 has a
    // blob, yet its buffer stays null.
    ASSERT_TRUE(reader.LoadTreeByIds({24, 26, 27}, "id", true, names));
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names[24].treeSerial.buf, nullptr);
    EXPECT_EQ(names[26].treeSerial.len, 0u);
    EXPECT_EQ(names[27].alarmId, 0xFFFFFFFFFFFFFFFFUL);
    EXPECT_EQ(std::vector<unsigned char>(rows[24].treeSerial.buf, rows[24].treeSerial.buf + 130), first);

    // NULL and empty blobs load without a serial and without failing.
    std::unordered_map<unsigned int, TreeTable> blobless;
    ASSERT_TRUE(reader.LoadTreeByIds({0x8, 0xFFFFFFFFFFFFFFFFUL}, "alarm_id", false, blobless));
    EXPECT_EQ(blobless.size(), 2u);
    EXPECT_EQ(blobless[26].treeSerial.buf, nullptr);
    EXPECT_EQ(blobless[27].treeSerial.len, 0u);

    LogCapture capture;
    std::unordered_map<unsigned int, TreeTable> missing;
    EXPECT_FALSE(reader.LoadTreeByIds({0x9}, "alarm_id", false, missing));
    EXPECT_TRUE(capture.Contains("ZeMsgDbRead::LoadTreeByIds fail, failed to ExecQuery cmd: select * from t_msg_tree "
                                 "where alarm_id in ( 9 );",
                                 LOG_ERROR));

    std::unordered_set<unsigned long> keys;
    ASSERT_TRUE(reader.LoadMsgKeyIds(keys));
    // Four rows give three keys, because 0x7 occurs twice. The key stored as -1 comes back as the
    // unsigned value with all bits set.
    EXPECT_EQ(keys, (std::unordered_set<unsigned long>{0x7, 0x8, 0xFFFFFFFFFFFFFFFFUL}));
}

TEST(ZeMsgDbRead, MalformedBlobsFailWithTheirMessages)
{
    std::vector<unsigned char> serial = Bytes(120, 3);
    std::vector<unsigned char> good = CompressSerial(serial);
    std::vector<unsigned char> zeroPrefix = good;
    // A length of 0 is refused even though valid compressed data follows it.
    zeroPrefix[0] = zeroPrefix[1] = zeroPrefix[2] = zeroPrefix[3] = 0;
    std::vector<unsigned char> longerPrefix = good;
    // The prefix now promises 121 bytes while the data unpacks to 120. The two must agree exactly,
    // so this fails although decompression itself works.
    longerPrefix[0] = 121;
    // The prefix gives a plausible 120, but the six bytes after it are no zstd frame.
    std::vector<unsigned char> garbage = {120, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    // The prefix reads as 4294967295 and is rejected for its size, not passed on to decompression.
    std::vector<unsigned char> huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
    struct Case {
        std::vector<unsigned char> blob;
        std::string message;
    } cases[] = {
        {zeroPrefix, "ZeMsgDbRead::LoadTreeByIds fail, treeSerial buff is empty"},
        {longerPrefix, "ZeMsgDbRead::Open LoadTreeByIds, failed to ZSTD_decompress, treeSerialSize: 120, "
                       "unCmpLen: 121"},
        {garbage, "ZeMsgDbRead::Open LoadTreeByIds, failed to ZSTD_decompress"},
        {{1, 0}, "ZeMsgDbRead::LoadTreeByIds fail, treeSerial blob is shorter than its length prefix, len: 2"},
        {{1, 0, 0}, "ZeMsgDbRead::LoadTreeByIds fail, treeSerial blob is shorter than its length prefix, len: 3"},
        {huge, "ZeMsgDbRead::LoadTreeByIds fail, treeSerial too large, unCmpLen: 4294967295"},
    };
    for (const auto &c : cases) {
        TestDb db("blob");
        db.AddTreeBlob(24, 100, 0x7, false, c.blob);
        ZeMsgDbRead reader;
        ASSERT_TRUE(reader.Open(db.Path()));
        LogCapture capture;
        std::unordered_map<unsigned int, TreeTable> rows;
        // A damaged blob makes the whole load fail, unlike a NULL or empty one, which loads as a
        // row without a serial.
        EXPECT_FALSE(reader.LoadTreeByIds({0x7}, "alarm_id", false, rows)) << c.message;
        EXPECT_TRUE(capture.Contains(c.message, LOG_ERROR)) << c.message << "\n" << capture.Dump();
    }
}
