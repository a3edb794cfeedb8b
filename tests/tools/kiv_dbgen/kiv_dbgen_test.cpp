/* kiv_dbgen_lib: schema checks, the database it writes, --dump round trips and the record packer. */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/dbtools_test_util.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_dbgen/serial_format.h"

using DbToolsTest::TempDir;
using KivDbGen::SERIAL_NONE;
using KivDbGen::SerialNode;

namespace {

// Packs to 16 bytes: n at byte 0, the bit-field unit at 1, arr at 2 to 5, c at 6 to 11 and u at 12
// to 15. Many tests below depend on these offsets, on key 0x10 and on the ids that follow from the
// order of the entries, so a change here moves their expected values too.
const char *const LAYOUT_SCHEMA = R"({
  "structs": [{"name": "P", "fields": [{"name": "v", "type": "UINT16"}]}],
  "records": [{"key": "0x0000000000000010", "name": "R", "filter": 2, "cache": true, "fields": [
    {"name": "n", "type": "UINT8"},
    {"bitfield": "UINT8", "members": [{"name": "f", "bits": 3}, {"pad": 1}, {"name": "g", "bits": 4, "type": "INT8"}]},
    {"name": "arr", "type": "P", "dims": [2], "ctrl": "n"},
    {"name": "c", "type": "char", "dims": [2, 3]},
    {"name": "u", "union": [{"name": "a", "type": "UINT32"}, {"name": "b", "type": "UINT8"}]}
  ]}]
})";

// Every other form a schema can take, in canonical form (what --dump prints).
const char *const FORMS_SCHEMA = R"({
  "structs": [
    {"name": "Inner", "fields": [{"name": "x", "type": "INT8"}, {"pad": 2}]},
    {"name": "Outer", "fields": [{"name": "in", "type": "Inner", "dims": [2, 2]}, {"name": "w", "type": "UINT64"}]}
  ],
  "records": [
    {"key": "0x8000000000000001", "type": "Outer", "cache": true},
    {"key": "0x0000000500020007", "name": "Mixed", "filter": 1, "fields": [
      {"name": "cnt", "type": "INT16"},
      {"name": "o", "type": "Outer", "alias": true, "filter": 1},
      {"name": "us", "union": [{"name": "p", "type": "pointer"}, {"name": "q", "type": "boolean"}], "dims": [3],
       "ctrl": "hi"},
      {"bitfield": "UINT32", "filter": 4, "members": [{"pad": 5}, {"name": "lo", "bits": 7, "filter": 0},
                                                      {"name": "hi", "bits": 20, "type": "INT32", "alias": true}]},
      {"name": "deep", "struct": [{"name": "s", "struct": [{"name": "t", "type": "char", "dims": [1, 2, 3]}]}]},
      {"name": "tail", "type": "UINT32", "dims": [2], "ctrl": "cnt"},
      {"pad": 1}
    ]},
    {"key": "0x0000000500000001", "name": "Nothing", "fields": []}
  ]
})";

// Loads the schema text into the caller's schema object, writes chr_msg.db inside dir and returns
// its path. The name is fixed, so a second call with the same dir replaces the first database.
std::string Build(const TempDir &dir, const std::string &schemaText, KivDbGen::MsgSchema &schema)
{
    std::string error;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failure the caller still gets a path and carries on.
    EXPECT_TRUE(KivDbGen::LoadSchemaText(schemaText, schema, error)) << error;
    std::string db = dir.File("chr_msg.db");
    EXPECT_TRUE(KivDbGen::WriteDatabase(schema, db, error)) << error;
    return db;
}

// One row of t_msg_tree with its serial already decoded. keyNull is kept apart from key because
// SQLite returns 0 when a NULL column is read as an integer.
struct TreeRowRead {
    int64_t id;
    int64_t nodeId;
    bool keyNull;
    int64_t key;
    int64_t cache;
    std::vector<SerialNode> serial;
};

// Reads the tree table through plain SQLite and the library's two decoding steps, decompress and
// then decode, without going through the dump code. Columns are taken by position from "select *",
// so the table's column order is part of what the tests rely on.
std::vector<TreeRowRead> ReadTrees(const std::string &db)
{
    std::vector<TreeRowRead> rows;
    sqlite3 *conn = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, "select * from t_msg_tree order by id;", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        // A braced list is evaluated from left to right, so the type of column 2 is asked before
        // its value is read. SQLite leaves the reported type undefined once a value has been
        // converted.
        TreeRowRead r{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_type(st, 2) == SQLITE_NULL,
                      sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3), {}};
        // The pointer belongs to the statement and is good until the next step or finalize, so the
        // blob is decompressed into its own vector within the same turn of the loop.
        const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(st, 4));
        std::vector<uint8_t> serial = KivDbGen::DecompressSerial(blob, sqlite3_column_bytes(st, 4), "test");
        r.serial = KivDbGen::DecodeSerial(serial.data(), serial.size());
        rows.push_back(r);
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

// Runs one or more statements separated by semicolons. sqlite3_open creates a file that does not
// exist yet, which is how the foreign databases below come into being. A failed ASSERT leaves this
// helper but not the test that called it.
void Exec(const std::string &db, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
}

// Replaces the serial of one tree row.
void SetBlob(const std::string &db, int64_t treeId, const std::vector<uint8_t> &blob)
{
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "update t_msg_tree set tree_serial = ? where id = ?;", -1, &st, nullptr),
              SQLITE_OK);
    // Bind positions count from 1, unlike the column positions in ReadTrees, which count from 0.
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, treeId);
    // treeId must name an existing row: an update that matches no row also ends with SQLITE_DONE.
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(conn);
}

} // namespace

// Compares the whole decoded serial of record R with a table worked out by hand from the schema.
// This pins down the order of the records, the links between them, the bit offsets and the ids,
// which the database's readers depend on.
TEST(KivDbGenLayout, SerialRecordsFollowThePackedLayout)
{
    TempDir dir;
    KivDbGen::MsgSchema schema;
    std::vector<TreeRowRead> rows = ReadTrees(Build(dir, LAYOUT_SCHEMA, schema));
    ASSERT_EQ(rows.size(), 2u);
    // Structure row first: no key, its own serial; then the record row.
    EXPECT_EQ(rows[0].id, 24);
    // P is reached through its id from a field's type and not by a message key, so its key column
    // is NULL.
    EXPECT_TRUE(rows[0].keyNull);
    EXPECT_EQ(rows[1].id, 25);
    EXPECT_EQ(rows[1].key, 0x10);
    EXPECT_EQ(rows[1].cache, 1);
    // The id of R's row in the name table. Tree rows and name rows are numbered separately: 25 is
    // R in the tree table but field v in the name table.
    EXPECT_EQ(rows[1].nodeId, 26);
    const uint32_t N = SERIAL_NONE;
    // The four links are indexes into the serial, which lists a parent before its children and a
    // whole subtree before the next sibling. The storage unit at 2 therefore links on to 5, past
    // its members 3 and 4. Offsets count in bits from the start of the record: g sits at 8 + 3 + 1
    // = 12. The unit and the array element have no field name, so their nodeId repeats their type
    // id, 2 and 24.
    struct Expected {
        uint32_t parent, firstChild, next, ctrl, bitOffset, bitSize, nodeType, arrayIndex, nodeId, typeId, filter,
            d0, d1;
    } expected[] = {
        {N, 1, N, N, 0, 128, 0, N, 26, 25, 2, 0, 0},   // root R: its own tree id as type
        {0, N, 2, N, 0, 8, 0, N, 27, 2, 255, 0, 0},     // n
        {0, 3, 5, N, 8, 8, 2, N, 2, 2, 255, 0, 0},      // storage unit
        {2, N, 4, N, 8, 3, 3, N, 28, 2, 255, 0, 0},     // f
        {2, N, N, N, 12, 4, 3, N, 29, 1, 255, 0, 0},    // g after one pad bit, signed code
        {0, 6, 8, 1, 16, 32, 1, N, 30, 24, 255, 2, 0},  // arr, counted by n (record 1)
        {5, 7, N, N, 16, 16, 0, 0, 24, 24, 255, 0, 0},  // element 0 only
        {6, N, N, N, 16, 16, 0, N, 25, 4, 255, 0, 0},   // v
        {0, N, 9, N, 48, 48, 1, N, 31, 0, 255, 2, 3},   // char c[2][3], no element records
        {0, 10, N, N, 96, 32, 0, N, 32, 20, 255, 0, 0}, // union
        {9, N, 11, N, 96, 32, 0, N, 33, 6, 255, 0, 0},  // a
        {9, N, N, N, 96, 8, 0, N, 34, 2, 255, 0, 0},    // b at the same offset
    };
    const std::vector<SerialNode> &s = rows[1].serial;
    // This must stop the test on a mismatch, because the loop below indexes the expected table
    // with positions from the decoded serial.
    ASSERT_EQ(s.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < s.size(); ++i) {
        const Expected &e = expected[i];
        // Both vectors must list the members in the same order. Comparing them whole makes a
        // failure print the complete record instead of a single number.
        std::vector<uint32_t> got = {s[i].parent, s[i].firstChild, s[i].next, s[i].ctrl, s[i].bitOffset,
                                     s[i].bitSize, s[i].nodeType, s[i].arrayIndex, s[i].nodeId, s[i].typeId,
                                     s[i].filter, s[i].dims[0], s[i].dims[1]};
        std::vector<uint32_t> want = {e.parent, e.firstChild, e.next, e.ctrl, e.bitOffset, e.bitSize, e.nodeType,
                                      e.arrayIndex, e.nodeId, e.typeId, e.filter, e.d0, e.d1};
        EXPECT_EQ(got, want) << "record " << i;
        // No field of this schema sets an alias or a third dimension, so both stay 0 in all twelve
        // records and are left out of the table.
        EXPECT_EQ(s[i].alias, 0u);
        EXPECT_EQ(s[i].dims[2], 0u);
    }
}

// Name rows follow the schema: a structure, then its fields, then the record and its fields. The
// bit-field unit, the padding bit and the array element get no row, so the ids run from 24 to 34
// without a gap.
TEST(KivDbGenLayout, NameTableHoldsTypeRowsAndFieldRows)
{
    TempDir dir;
    KivDbGen::MsgSchema schema;
    std::string db = Build(dir, LAYOUT_SCHEMA, schema);
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "select * from t_msg_node order by id;", -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Joins the four columns into one string per row, so that the expected table stays short
        // and a difference is easy to read.
        rows.push_back(std::to_string(sqlite3_column_int64(st, 0)) + " " +
                       reinterpret_cast<const char *>(sqlite3_column_text(st, 1)) + " " +
                       std::to_string(sqlite3_column_int64(st, 2)) + " " + std::to_string(sqlite3_column_int64(st, 3)));
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    // The third column is -1 for a type row and the type for a field row: arr holds 24, the id of
    // P, u holds 20 for a union, and v holds 4 for UINT16. The last column is -1 throughout.
    std::vector<std::string> expected = {"24 P -1 -1", "25 v 4 -1", "26 R -1 -1",  "27 n 2 -1",
                                         "28 f 2 -1",  "29 g 1 -1", "30 arr 24 -1", "31 c 0 -1",
                                         "32 u 20 -1", "33 a 6 -1", "34 b 2 -1"};
    EXPECT_EQ(rows, expected);
}

// Five rows are two structures followed by three records. The first record's key,
// 0x8000000000000001, does not fit a positive 64-bit integer, and SQLite has signed integers only,
// so the same bits are stored as -9223372036854775807.
TEST(KivDbGenLayout, KeysWithTheTopBitSetAreStoredAsSignedIntegers)
{
    TempDir dir;
    KivDbGen::MsgSchema schema;
    std::vector<TreeRowRead> rows = ReadTrees(Build(dir, FORMS_SCHEMA, schema));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2].key, static_cast<int64_t>(0x8000000000000001ULL));
    // Checked apart from the cast above, so the test states plainly that a reader has to convert
    // its unsigned key in the same way before looking it up.
    EXPECT_LT(rows[2].key, 0);
    // A record laid out as a named structure shares the structure's type row.
    EXPECT_EQ(rows[2].nodeId, rows[1].nodeId);
}

// Each schema goes from text to database and back to JSON. The result must equal the input, and
// loading the dump must give the same canonical JSON once more, so nothing is lost or changed on a
// second pass.
TEST(KivDbGenRoundTrip, DumpGivesBackTheSchema)
{
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"layout schema", LAYOUT_SCHEMA},
        {"every form", FORMS_SCHEMA},
        {"sample schema", DbToolsTest::ReadFile(KIV_EXAMPLES_DIR "/messages.json")},
    };
    for (const Case &c : cases) {
        // Build writes one fixed file name, so a new directory for each case rules out reading the
        // database of the case before.
        TempDir dir;
        KivDbGen::MsgSchema schema;
        std::string db = Build(dir, c.text, schema);
        nlohmann::ordered_json dumped;
        std::string error;
        ASSERT_TRUE(KivDbGen::DumpDatabase(db, dumped, error)) << c.what << ": " << error;
        // The texts must already be in canonical form, with 16-digit hex keys and default values
        // left out. Otherwise the dump would differ from them although nothing was lost.
        nlohmann::json original = nlohmann::json::parse(c.text);
        EXPECT_EQ(nlohmann::json::parse(dumped.dump()), original) << c.what << "\n" << dumped.dump(2);
        // The dump is itself a schema that builds the same database again.
        KivDbGen::MsgSchema again;
        ASSERT_TRUE(KivDbGen::LoadSchemaText(dumped.dump(), again, error)) << error;
        // Both sides are ordered_json, which keeps members in insertion order, so this comparison
        // also fails if the dump and ToJson write members in a different order.
        EXPECT_EQ(again.ToJson(), dumped) << c.what;
    }
}

// Decimal key 4294967297 is 2^32 + 1 and comes back as 0x0000000100000001. Filter 255, cache false
// and alias false equal the defaults and are dropped, and "comment" is accepted on a record but
// not kept.
TEST(KivDbGenRoundTrip, CanonicalFormDropsDefaultsAndNormalisesKeys)
{
    KivDbGen::MsgSchema schema;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaText(R"({"records": [{"key": 4294967297, "name": "R", "filter": 255,
        "cache": false, "comment": "ignored", "fields": [{"name": "a", "type": "UINT8", "alias": false}]}]})",
                                         schema, error))
        << error;
    // The text is compared instead of the parsed value, which also fixes the order key, name,
    // fields.
    EXPECT_EQ(schema.ToJson().dump(),
              R"({"records":[{"key":"0x0000000100000001","name":"R","fields":[{"name":"a","type":"UINT8"}]}]})");
}

// Messages are compared in full, so their wording and place are part of the contract. The place is
// either a path into the document, such as records[0].members[0], or a record key with a field
// name, as for an unknown type or a repeated name.
TEST(KivDbGenSchema, BadSchemasAreRefusedWithTheirPlace)
{
    // Wraps one or more comma-separated field entries in a single record with key 1 and name R.
    // The two prefixes below are written for exactly that record.
    auto rec = [](const std::string &fields) {
        return R"({"records": [{"key": "0x1", "name": "R", "fields": [)" + fields + "]}]}";
    };
    // The path of the first entry in "fields", so it suits cases whose first entry is the bad one.
    const std::string at = "records[0] (0x0000000000000001).fields[0]";
    const std::string rec1 = "record 0x0000000000000001";
    // Several cases sit just past a limit: "0x1" followed by sixteen zeros is 2^64, filter 256 is
    // one above the largest value, and members of 5, 2 and 2 bits, padding included, need 9 bits
    // in a unit of 8. A control field must be a single integer beside the array: one inside a
    // nested structure is not found, and a boolean or an array is found but refused.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{", "the schema is not valid JSON"},
        {"[]", "schema: the document must be an object"},
        {"{}", "schema: missing \"records\""},
        {R"({"records": {}})", "schema: \"records\" must be a list"},
        {R"({"records": [], "types": []})", "schema: unknown member \"types\""},
        {R"({"records": [{"key": "0x0", "name": "R", "fields": []}]})", "records[0]: key 0 can never be looked up"},
        {R"({"records": [{"key": "0xZZ", "name": "R", "fields": []}]})", "records[0]: key \"0xZZ\" is not a number"},
        {R"({"records": [{"key": "0x10000000000000000", "name": "R", "fields": []}]})",
         "records[0]: key \"0x10000000000000000\" does not fit in 64 bits"},
        {R"({"records": [{"key": -1, "name": "R", "fields": []}]})",
         "records[0]: \"key\" must be a non-negative integer"},
        {R"({"records": [{"key": 1, "name": "R", "fields": []}, {"key": "0x1", "name": "S", "fields": []}]})",
         rec1 + ": key used twice"},
        {R"({"records": [{"key": 1, "name": "R"}]})",
         "records[0] (0x0000000000000001): give either \"name\" and \"fields\", or \"type\""},
        {R"({"records": [{"key": 1, "type": "Nope"}]})", rec1 + ": unknown structure \"Nope\""},
        {rec(R"({"name": "a", "type": "FLOAT"})"), rec1 + ", field \"a\": unknown type \"FLOAT\""},
        {rec(R"({"name": "a", "type": "UINT8", "lenght": 2})"), at + ": unknown member \"lenght\""},
        {rec(R"({"type": "UINT8"})"), at + ": missing \"name\""},
        {rec(R"({"name": "a\"b", "type": "UINT8"})"), at + ": name \"a\"b\" holds a character that needs escaping"},
        {rec(R"({"name": "a", "type": "UINT8", "struct": []})"),
         at + " (a): give exactly one of \"type\", \"struct\" or \"union\""},
        {rec(R"({"name": "a", "type": "UINT8", "dims": [0]})"), at + " (a): a dimension of 0"},
        {rec(R"({"name": "a", "type": "UINT8", "dims": [1, 1, 1, 1]})"),
         at + " (a): \"dims\" must be a list of 1 to 3 sizes"},
        {rec(R"({"name": "a", "type": "UINT8", "dims": [70000]})"), "field \"a\" is larger than 65536 bytes"},
        {rec(R"({"name": "a", "type": "UINT8", "filter": 256})"), at + " (a): \"filter\" is larger than 255"},
        {rec(R"({"name": "a", "type": "UINT8", "alias": 1})"), at + " (a): \"alias\" must be true or false"},
        {rec(R"({"name": "a", "type": "UINT8"}, {"name": "a", "type": "UINT8"})"),
         rec1 + ": field name \"a\" used twice"},
        {rec(R"({"name": "a", "type": "UINT8"}, {"bitfield": "UINT8", "members": [{"name": "a", "bits": 1}]})"),
         rec1 + ": field name \"a\" used twice"},
        {rec(R"({"name": "a", "type": "UINT8", "ctrl": "n"})"),
         rec1 + ", field \"a\": \"ctrl\" on a field that is not an array"},
        {rec(R"({"name": "n", "type": "UINT8"}, {"name": "a", "type": "char", "dims": [2], "ctrl": "n"})"),
         rec1 + ", field \"a\": \"ctrl\" on a char array (it always renders as one string)"},
        {rec(R"({"name": "a", "type": "UINT8", "dims": [2], "ctrl": "x"})"),
         rec1 + ", field \"a\": control field \"x\" is not another field of the same structure"},
        {rec(R"({"name": "a", "type": "UINT8", "dims": [2], "ctrl": "a"})"),
         rec1 + ", field \"a\": control field \"a\" is not another field of the same structure"},
        {rec(R"({"name": "n", "type": "UINT8", "dims": [1]}, {"name": "a", "type": "UINT8", "dims": [2], "ctrl": "n"})"),
         rec1 + ", field \"a\": control field \"n\" must be a single integer field"},
        {rec(R"({"name": "n", "type": "boolean"}, {"name": "a", "type": "UINT8", "dims": [2], "ctrl": "n"})"),
         rec1 + ", field \"a\": control field \"n\" must be a single integer field"},
        {rec(R"({"name": "s", "struct": [{"name": "n", "type": "UINT8"}]}, {"name": "a", "type": "UINT8", "dims": [2], "ctrl": "n"})"),
         rec1 + ", field \"a\": control field \"n\" is not another field of the same structure"},
        {rec(R"({"bitfield": "UINT8", "members": [{"name": "x", "bits": 5}, {"pad": 2}, {"name": "y", "bits": 2}]})"),
         rec1 + ": bit-field members need 9 bits, the UINT8 unit has 8"},
        {rec(R"({"bitfield": "boolean", "members": [{"name": "x", "bits": 1}]})"),
         at + ": storage unit type \"boolean\" must be one of INT8 to UINT64"},
        {rec(R"({"bitfield": "UINT8", "members": []})"), at + ": \"members\" must be a non-empty list"},
        {rec(R"({"bitfield": "UINT8", "members": [{"name": "x", "bits": 0}]})"),
         at + ".members[0]: \"bits\" of 0"},
        {rec(R"({"bitfield": "UINT8", "members": [{"name": "x", "bits": 1, "type": "pointer"}]})"),
         at + ".members[0]: bit-field member type \"pointer\" is not an integer type"},
        {rec(R"({"pad": 0})"), at + ": \"pad\" of 0 bytes"},
        {rec(R"({"name": "u", "union": [{"pad": 1}]})"), rec1 + ", field \"u\": padding inside a union"},
        {rec(R"({"name": "e", "struct": []})"), rec1 + ", field \"e\": a field of size 0"},
        {R"({"structs": [{"name": "A", "fields": [{"name": "a", "type": "A"}]}], "records": []})",
         "structure \"A\" contains itself"},
        {R"({"structs": [{"name": "A", "fields": [{"name": "b", "type": "B"}]},
                         {"name": "B", "fields": [{"name": "a", "type": "A", "dims": [2]}]}], "records": []})",
         "structure \"A\" contains itself"},
        {R"({"structs": [{"name": "A", "fields": []}], "records": []})", "structure \"A\" is empty"},
        {R"({"structs": [{"name": "UINT8", "fields": [{"name": "a", "type": "UINT8"}]}], "records": []})",
         "structure \"UINT8\" takes the name of a basic type"},
        {R"({"structs": [{"name": "A", "fields": [{"name": "a", "type": "UINT8"}]},
                         {"name": "A", "fields": [{"name": "a", "type": "UINT8"}]}], "records": []})",
         "structure \"A\" defined twice"},
        {R"({"structs": [{"name": "A", "fields": [{"name": "a", "type": "UINT8"}]}],
             "records": [{"key": 1, "name": "A", "fields": []}]})",
         rec1 + ": record name \"A\" is also a structure; use \"type\""},
    };
    // A new schema and error string for each turn keep one case from hiding a message that the
    // next one failed to set. The schema text is printed on failure because the cases have no
    // names.
    for (const Case &c : cases) {
        KivDbGen::MsgSchema schema;
        std::string error;
        EXPECT_FALSE(KivDbGen::LoadSchemaText(c.text, schema, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// The check has to remember the result for a structure it has already measured. If it measured
// again on each use, this test would in practice not finish.
TEST(KivDbGenSchema, DeepSharedNestingIsCheckedOnce)
{
    // 40 levels, each holding the next twice: walking every path would take 2^40 steps.
    std::string structs;
    for (int i = 0; i < 40; ++i) {
        // S39 ends the chain with two plain bytes, and each other level uses the next one twice.
        // Structures refer to ones defined after them, so the loader must accept forward
        // references.
        std::string next = i == 39 ? R"({"name": "a", "type": "UINT8"}, {"name": "b", "type": "UINT8"})"
                                   : R"({"name": "a", "type": "S)" + std::to_string(i + 1) +
                                         R"("}, {"name": "b", "type": "S)" + std::to_string(i + 1) + R"("})";
        structs += std::string(i == 0 ? "" : ",") + R"({"name": "S)" + std::to_string(i) + R"(", "fields": [)" +
                   next + "]}";
    }
    KivDbGen::MsgSchema schema;
    std::string error;
    // Sizes double from the bottom: S39 has 2 bytes, S24 has 65536 and still fits, and S23 has
    // 131072 and does not. Forty levels stay below the nesting limit of 64, so size is the reason
    // for the refusal. The message names no structure.
    EXPECT_FALSE(KivDbGen::LoadSchemaText(R"({"structs": [)" + structs + R"(], "records": []})", schema, error));
    EXPECT_EQ(error, "a structure is larger than 65536 bytes");
}

// Levels of unions, each of four uses of the level below: small in bytes, 4^N nodes expanded.
std::string ReusedUnionLevels(int levels)
{
    std::string structs = R"({"name": "L0", "fields": [{"name": "v", "type": "UINT8"}]})";
    // Members of a union share one offset, so each level stays 1 byte large however many uses it
    // holds. The limit on bytes therefore does not step in, and the bound on the number of nodes
    // is what gets tested.
    for (int i = 1; i <= levels; ++i) {
        std::string below = "L" + std::to_string(i - 1);
        std::string uses;
        for (int u = 0; u < 4; ++u) {
            uses += std::string(u == 0 ? "" : ", ") + R"({"name": "u)" + std::to_string(u) + R"(", "type": ")" +
                    below + R"("})";
        }
        structs += R"(, {"name": "L)" + std::to_string(i) + R"(", "fields": [{"name": "x", "union": [)" + uses + "]}]}";
    }
    return R"({"structs": [)" + structs + R"(], "records": [{"key": 1, "type": "L)" + std::to_string(levels) +
           R"("}]})";
}

// Counting each field and union member as a node, one level has 5 + 4 times the nodes of the level
// below: L9 comes to 699049 and L10 to 2796201. L10 is thus the first to pass 1000000, and it is
// the one named although the record uses L12. At 60 bytes a node the bound amounts to 60 MB.
TEST(KivDbGenSchema, ReusedStructuresAreBoundedBeforeTheyAreExpanded)
{
    KivDbGen::MsgSchema schema;
    std::string error;
    // 12 levels: about 2 KB of text that would expand to 4^12 nodes.
    std::string hostile = ReusedUnionLevels(12);
    // Keeps the case meaningful: the input must stay small for the test to show that the refusal
    // comes from the expansion and not from the length of the text.
    ASSERT_LT(hostile.size(), 2500u);
    EXPECT_FALSE(KivDbGen::LoadSchemaText(hostile, schema, error));
    EXPECT_EQ(error, "structure \"L10\" expands to more than 1000000 nodes (60 MB); reused structures are stored "
                     "once per use");
    // Below the bound the same shape still builds (4^6 uses of L0).
    TempDir dir;
    // Six levels come to 10921 nodes by the same count. The schema object is the one given to the
    // refused load, so loading must also work on an object that has been through a failure.
    ASSERT_TRUE(KivDbGen::LoadSchemaText(ReusedUnionLevels(6), schema, error)) << error;
    EXPECT_TRUE(KivDbGen::WriteDatabase(schema, dir.File("chr_msg.db"), error)) << error;
}

// Covers a schema that cannot be read and two ways in which creating the output fails. In the last
// of them, nothing may appear at the output path or at the target of the link.
TEST(KivDbGenFiles, MissingAndUnwritablePathsAreReported)
{
    TempDir dir;
    KivDbGen::MsgSchema schema;
    std::string error;
    EXPECT_FALSE(KivDbGen::LoadSchemaFile(dir.File("none.json"), schema, error));
    EXPECT_EQ(error, "cannot read " + dir.File("none.json"));
    ASSERT_TRUE(KivDbGen::LoadSchemaText(LAYOUT_SCHEMA, schema, error));
    EXPECT_FALSE(KivDbGen::WriteDatabase(schema, dir.File("no/such/dir.db"), error));
    // The database is first created under a temporary name made of the output path, ".tmp" and the
    // process id, so the error names that file. The library runs inside the test process, so
    // getpid() gives the same number.
    EXPECT_EQ(error, "cannot create " + dir.File("no/such/dir.db") + ".tmp" + std::to_string(getpid()) +
                         ": No such file or directory");
    // A link planted at the temporary name is not written through.
    std::string db = dir.File("out.db");
    // The link points to a file that does not exist. A plain create would follow it and make
    // "victim", so the writer has to insist on a new file and fail with "File exists".
    ASSERT_EQ(symlink(dir.File("victim").c_str(), (db + ".tmp" + std::to_string(getpid())).c_str()), 0);
    EXPECT_FALSE(KivDbGen::WriteDatabase(schema, db, error));
    EXPECT_EQ(error, "cannot create " + db + ".tmp" + std::to_string(getpid()) + ": File exists");
    EXPECT_NE(access(dir.File("victim").c_str(), F_OK), 0);
    EXPECT_NE(access(db.c_str(), F_OK), 0);
}

// The second schema has one record and no structures. Finding one row with key 7 shows that the
// rows of the first build are gone, not merged with the new ones.
TEST(KivDbGenFiles, RebuildReplacesTheDatabaseWhole)
{
    TempDir dir;
    KivDbGen::MsgSchema first;
    std::string db = Build(dir, LAYOUT_SCHEMA, first);
    KivDbGen::MsgSchema second;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaText(R"({"records": [{"key": 7, "name": "Z", "fields": [{"name": "z", "type": "INT8"}]}]})",
                                         second, error));
    ASSERT_TRUE(KivDbGen::WriteDatabase(second, db, error)) << error;
    std::vector<TreeRowRead> rows = ReadTrees(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, 7);
    // After a successful write the temporary name must be free again; a leftover file there would
    // make the next write from this process fail, as the test above shows.
    EXPECT_NE(access((db + ".tmp" + std::to_string(getpid())).c_str(), F_OK), 0);
}

// Puts damaged serials into an otherwise good database and expects the dump to refuse with the row
// or record at fault. The cases follow the order of reading: length prefix, decompression, links
// between records, and last the meaning of a type code.
TEST(KivDbGenDump, DatabasesThatCannotBeReadAreRefused)
{
    // Encodes and compresses in the regular way, so a serial made here arrives intact and is
    // refused for the links or codes in it.
    auto serialBlob = [](std::vector<SerialNode> nodes) {
        return KivDbGen::CompressSerial(KivDbGen::EncodeSerial(nodes));
    };
    // The ids match the database built from LAYOUT_SCHEMA: 26 is R's name row, 25 its tree row, 27
    // the name row of n, and 2 the code of UINT8. Members not set keep their defaults, which mean
    // no link.
    SerialNode root;
    root.bitSize = 8;
    root.firstChild = 1;
    root.nodeId = 26;
    root.typeId = 25;
    SerialNode child;
    child.parent = 0;
    child.bitSize = 8;
    child.nodeId = 27;
    child.typeId = 2;
    SerialNode loop = child;
    // The child is placed at index 1, so it becomes its own next sibling. A reader that simply
    // followed the links would not come to an end.
    loop.next = 1;
    SerialNode stray = child;
    // The serial holds records 0 and 1, so index 9 lies outside it.
    stray.next = 9;
    SerialNode wide = child;
    // The links of this one are sound, so it gets through the structural checks. It fails when the
    // code is turned into a type name, which is why its message gives the record key and field
    // name and not the row id.
    wide.typeId = 15;
    // A prefix of 60 passes the length check, so in that case the refusal comes from zstd, whose
    // own words end the message. Two bytes are too few to hold a prefix at all.
    struct Case {
        const char *what;
        std::vector<uint8_t> blob;
        std::string error;
    } cases[] = {
        {"length prefix 0", {0, 0, 0, 0, 1, 2, 3}, "t_msg_tree id 25: tree serial length prefix 0 is not usable"},
        {"no prefix", {1, 2}, "t_msg_tree id 25: tree serial blob of 2 bytes has no length prefix"},
        {"not zstd", {60, 0, 0, 0, 1, 2, 3, 4}, "t_msg_tree id 25: tree serial does not decompress: Src size is incorrect"},
        {"cycle", serialBlob({root, loop}), "t_msg_tree id 25: record 1 is linked twice or to a wrong parent"},
        {"link outside", serialBlob({root, stray}), "t_msg_tree id 25: record 1 links outside the serial"},
        {"unnamed code", serialBlob({root, wide}), "record 0x0000000000000010.n: type code 15 is not a registered type"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        KivDbGen::MsgSchema schema;
        std::string db = Build(dir, LAYOUT_SCHEMA, schema);
        // Row 25 is the record R. The name table and the row for P stay as they were built, so the
        // replaced serial is the one thing that can be at fault.
        SetBlob(db, 25, c.blob);
        nlohmann::ordered_json doc;
        std::string error;
        EXPECT_FALSE(KivDbGen::DumpDatabase(db, doc, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// Covers files that are not a message database: none at all, plain text, SQLite without the
// expected tables, and a table of the right name with too few columns. Apart from the first, the
// messages leave out the path, which the command line puts in front.
TEST(KivDbGenDump, ForeignFilesAndTablesAreRefused)
{
    TempDir dir;
    DbToolsTest::WriteFile(dir.File("text.db"), "this is not a database, just some text to fill a page....");
    Exec(dir.File("other.db"), "create table t(x);");
    // The table t_msg_tree is absent as well, so the expected message also shows that the columns
    // of t_msg_node are checked before the tree table is missed.
    Exec(dir.File("narrow.db"), "create table t_msg_node(id, name); insert into t_msg_node values (24, 'a');");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.File("none.db"), "cannot open " + dir.File("none.db") + ": unable to open database file"},
        {dir.File("text.db"), "not a message database"},
        {dir.File("other.db"), "not a message database"},
        {dir.File("narrow.db"), "t_msg_node has fewer than 4 columns"},
    };
    for (const Case &c : cases) {
        nlohmann::ordered_json doc;
        std::string error;
        EXPECT_FALSE(KivDbGen::DumpDatabase(c.path, doc, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

// Bytes that no value covers stay zero, so "{}" gives 16 zero bytes. Multi-byte values are
// little-endian, and numbers may also be given as hex text, like "0xffff".
TEST(KivDbGenPack, ValuesLandAtTheirOffsets)
{
    KivDbGen::MsgSchema schema;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaText(LAYOUT_SCHEMA, schema, error)) << error;
    // In the second case f = 5 fills bits 0 to 2 of byte 1 and g = -1 fills bits 4 to 7 with ones,
    // which gives f5. In the third, a is 0x11223344 and lands as 44 33 22 11, then b overwrites
    // the first byte with ff. In the last, g = -8 and f = 7 make 87, null leaves an element zero,
    // and the second element of arr is written although its counter n is 1.
    struct Case {
        const char *values;
        const char *hex;
    } cases[] = {
        {"{}", "00000000000000000000000000000000"},
        {R"({"n": 2, "f": 5, "g": -1, "arr": [{"v": 258}, {"v": "0xffff"}], "c": "abcdef", "u": {"a": 4294967295}})",
         "02f50201ffff616263646566ffffffff"},
        // Nested lists by dimension, later union members over earlier ones.
        {R"({"c": [[1, 2, 3], [4, 5, 6]], "u": {"a": 287454020, "b": 255}})", "000000000000010203040506ff332211"},
        {R"({"g": -8, "f": 7, "arr": [null, {"v": 1}], "n": true})", "01870000010000000000000000000000"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(KivDbGen::PackRecordText(schema, 0x10, c.values, bytes, error)) << c.values << ": " << error;
        EXPECT_EQ(KivDbGen::BytesToHex(bytes), c.hex) << c.values;
    }
}

// The message gives the path to the value, starting with the record name and adding an index for
// list elements, so a mistake in a large set of values can be found.
TEST(KivDbGenPack, BadValuesAreRefused)
{
    KivDbGen::MsgSchema schema;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaText(LAYOUT_SCHEMA, schema, error)) << error;
    // Ranges follow the width and sign of the field: f has 3 unsigned bits and takes 0 to 7, g has
    // 4 signed bits and takes -8 to 7. Char array c has 2 x 3 = 6 bytes, all usable for text with
    // no room kept for a terminator. Text must be a number to its last character, so "1x" and a
    // bare "0x" are refused.
    struct Case {
        uint64_t key;
        const char *values;
        std::string error;
    } cases[] = {
        {0x11, "{}", "no record with key 0x0000000000000011 in the schema"},
        {0x10, "[", "the values is not valid JSON"},
        {0x10, "[]", "R: an object of field values is expected"},
        {0x10, R"({"m": 1})", "R: no field \"m\""},
        {0x10, R"({"n": 256})", "R.n: value out of range for 8 unsigned bits"},
        {0x10, R"({"n": -1})", "R.n: value out of range for 8 unsigned bits"},
        {0x10, R"({"f": 8})", "R.f: value out of range for 3 unsigned bits"},
        {0x10, R"({"g": 8})", "R.g: value out of range for 4 signed bits"},
        {0x10, R"({"g": -9})", "R.g: value out of range for 4 signed bits"},
        {0x10, R"({"n": 1.5})", "R.n: a number is expected"},
        {0x10, R"({"n": "1x"})", "R.n: \"1x\" is not a number"},
        {0x10, R"({"n": "0x"})", "R.n: \"0x\" is not a number"},
        {0x10, R"({"c": "abcdefg"})", "R.c: text of 7 bytes, room for 6"},
        {0x10, R"({"arr": [{}, {}, {}]})", "R.arr: 3 elements, room for 2"},
        {0x10, R"({"arr": {"v": 1}})", "R.arr: a list of elements is expected"},
        {0x10, R"({"arr": [{"w": 1}]})", "R.arr[0]: no field \"w\""},
        {0x10, R"({"c": [[[[1]]]]})", "R.c: lists nested deeper than three dimensions"},
        {0x10, R"({"u": {"a": "99999999999999999999"}})", "R.u.a: \"99999999999999999999\" does not fit in 64 bits"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes;
        EXPECT_FALSE(KivDbGen::PackRecordText(schema, c.key, c.values, bytes, error)) << c.values;
        EXPECT_EQ(error, c.error) << c.values;
    }
}

// Takes the smallest INT64 and the largest UINT64, where an intermediate value of the wrong sign
// would change or refuse the number.
TEST(KivDbGenPack, SixtyFourBitLimitsAndRecordSize)
{
    KivDbGen::MsgSchema schema;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaText(R"({"records": [{"key": 1, "name": "W", "fields": [
        {"name": "s", "type": "INT64"}, {"name": "u", "type": "UINT64"}]}]})",
                                         schema, error));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(KivDbGen::PackRecordText(schema, 1, R"({"s": -9223372036854775808, "u": 18446744073709551615})", bytes,
                                         error))
        << error;
    EXPECT_EQ(KivDbGen::BytesToHex(bytes), "0000000000000080ffffffffffffffff");
    // Hex text stands for a positive number, not for a bit pattern. 0x8000000000000000 is 2^63,
    // one more than INT64 can hold, although its bits are those of the minimum accepted above.
    EXPECT_FALSE(KivDbGen::PackRecordText(schema, 1, R"({"s": "0x8000000000000000"})", bytes, error));
    EXPECT_EQ(error, "W.s: value out of range for 64 signed bits");
    // The size is in bytes: two fields of 8. An unknown key fails with the same message as packing
    // does.
    uint32_t size = 0;
    ASSERT_TRUE(KivDbGen::RecordSize(schema, 1, size, error));
    EXPECT_EQ(size, 16u);
    EXPECT_FALSE(KivDbGen::RecordSize(schema, 2, size, error));
    EXPECT_EQ(error, "no record with key 0x0000000000000002 in the schema");
}

// Limits how deep structures may nest, for named ones defined in either order and for ones written
// inline, so that a long chain cannot exhaust the stack of code that walks it recursively.
TEST(KivDbGenSchema, NestingIsBounded)
{
    // Gives 100 structures in which S0 holds S1 and so on down to S99. With reversed set the
    // definitions come from S99 up, so each structure's content has already been seen when its
    // turn comes.
    auto chain = [](bool reversed) {
        std::string structs;
        for (int n = 0; n < 100; ++n) {
            int i = reversed ? 99 - n : n;
            std::string field = i == 99 ? R"({"name": "a", "type": "UINT8"})"
                                        : R"({"name": "a", "type": "S)" + std::to_string(i + 1) + R"("})";
            structs += std::string(n == 0 ? "" : ",") + R"({"name": "S)" + std::to_string(i) +
                       R"(", "fields": [)" + field + "]}";
        }
        return R"({"structs": [)" + structs + R"(], "records": []})";
    };
    std::string inlineNest = R"({"name": "a", "type": "UINT8"})";
    // Wraps the field from the inside out, 70 levels in all, which is over the limit without any
    // named structure.
    for (int i = 0; i < 70; ++i) {
        inlineNest = R"({"name": "s", "struct": [)" + inlineNest + "]}";
    }
    // Starting from S0, S64 is the 65th level on the way down. With S99 first, S35 is the first
    // structure with 65 levels from itself to the bottom, since 99 - 35 + 1 = 65. The second order
    // is caught only if the depth of structures already checked is remembered and added.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {chain(false), "structure \"S64\" is nested more than 64 deep"},
        {chain(true), "structure \"S35\" is nested more than 64 deep"},
    };
    for (const Case &c : cases) {
        KivDbGen::MsgSchema schema;
        std::string error;
        EXPECT_FALSE(KivDbGen::LoadSchemaText(c.text, schema, error));
        EXPECT_EQ(error, c.error);
    }
    KivDbGen::MsgSchema schema;
    std::string error;
    EXPECT_FALSE(KivDbGen::LoadSchemaText(R"({"records": [{"key": 1, "name": "R", "fields": [)" + inlineNest + "]}]}",
                                          schema, error));
    // The front of the message is the long path to the innermost structure, so just the end is
    // compared. The size check must come first, because the unsigned subtraction would wrap on a
    // shorter message and substr would throw.
    const std::string tail = ": structures nested more than 64 deep";
    ASSERT_GT(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
}

// The key a structure field is shown under depends on its filter and alias: with filter 1 it is
// the name of the type, and an alias makes it the field's own name again. Two siblings with the
// same key are reported here, while the schema still loads.
TEST(KivDbGenSchema, WarnsWhenTwoMembersWouldRenderUnderOneKey)
{
    const std::string E = R"({"name": "E", "fields": [{"name": "c", "type": "UINT8"}]})";
    // An alias on b alone is enough in the second case, since a then shows as "E" and b as "b". In
    // the third, the clash inside t is reported separately with t added to the place. With filter
    // 2, fields of the same type do not clash.
    struct Case {
        std::string records;
        std::vector<std::string> warnings;
    } cases[] = {
        {R"({"key": 1, "name": "R", "fields": [{"name": "a", "type": "E", "filter": 1}, {"name": "b", "type": "E", "filter": 1}]})",
         {"record 0x0000000000000001: fields \"a\" and \"b\" both render as key \"E\""}},
        {R"({"key": 1, "name": "R", "fields": [{"name": "a", "type": "E", "filter": 1}, {"name": "b", "type": "E", "filter": 1, "alias": true}]})",
         {}},
        // Filter 1 inherited from the record: inline structures print as IN_LINE_STRUCT, unions keep their names.
        {R"({"key": 2, "name": "R", "filter": 1, "fields": [{"name": "s", "struct": [{"name": "x", "type": "UINT8"}]},
            {"name": "t", "struct": [{"name": "E", "type": "E", "dims": [2]}, {"name": "y", "type": "E"}]},
            {"name": "u", "union": [{"name": "x", "type": "UINT8"}]}, {"name": "v", "union": [{"name": "x", "type": "UINT8"}]}]})",
         {"record 0x0000000000000002: fields \"s\" and \"t\" both render as key \"IN_LINE_STRUCT\"",
          "record 0x0000000000000002.t: fields \"E\" and \"y\" both render as key \"E\""}},
        {R"({"key": 3, "name": "R", "filter": 2, "fields": [{"name": "a", "type": "E"}, {"name": "b", "type": "E"}]})", {}},
    };
    for (const Case &c : cases) {
        KivDbGen::MsgSchema schema;
        std::string error;
        ASSERT_TRUE(KivDbGen::LoadSchemaText(R"({"structs": [)" + E + R"(], "records": [)" + c.records + "]}", schema,
                                             error))
            << error;
        EXPECT_EQ(schema.Warnings(), c.warnings) << c.records;
    }
    KivDbGen::MsgSchema sample;
    std::string error;
    ASSERT_TRUE(KivDbGen::LoadSchemaFile(KIV_EXAMPLES_DIR "/messages.json", sample, error)) << error;
    // Keeps the example schema free of such clashes, so that building it prints no warnings.
    EXPECT_EQ(sample.Warnings(), std::vector<std::string>{});
}

// The schema dump needs a sound tree and gives up on a damaged one, while the raw dump lists the
// stored records as they are without following the links. That makes it the way to look into a
// database that the other refuses.
TEST(KivDbGenDump, RawDumpShowsRowsWhereTheSchemaDumpCannot)
{
    TempDir dir;
    KivDbGen::MsgSchema schema;
    std::string db = Build(dir, LAYOUT_SCHEMA, schema);
    SerialNode root;
    root.bitSize = 8;
    root.firstChild = 1;
    root.nodeId = 26;
    root.typeId = 25;
    SerialNode loop;
    loop.parent = 0;
    // This record will be at index 1 and so links to itself, the same damage the schema dump
    // refused above.
    loop.next = 1;
    loop.bitSize = 8;
    loop.nodeId = 27;
    loop.typeId = 2;
    SetBlob(db, 25, KivDbGen::CompressSerial(KivDbGen::EncodeSerial({root, loop})));
    nlohmann::ordered_json rows;
    std::string error;
    EXPECT_FALSE(KivDbGen::DumpDatabase(db, rows, error));
    // The same document object is passed on after the failed dump, and the checks below read it by
    // table name, so the raw dump has to fill in both tables itself.
    ASSERT_TRUE(KivDbGen::DumpDatabaseRaw(db, rows, error)) << error;
    EXPECT_EQ(rows["t_msg_node"][0].dump(), R"([24,"P",-1,-1])");
    // Eleven is the number of rows in the name table test above, 24 to 34: damage to a tree row
    // leaves the names readable.
    EXPECT_EQ(rows["t_msg_node"].size(), 11u);
    ASSERT_EQ(rows["t_msg_tree"].size(), 2u);
    EXPECT_TRUE(rows["t_msg_tree"][0]["alarmId"].is_null());
    EXPECT_EQ(rows["t_msg_tree"][1]["alarmId"], "0x0000000000000010");
    // Links equal to SERIAL_NONE are written as null, and "name" is looked up from nodeId 27.
    // Values the test did not set, such as filter 255, show the defaults of SerialNode.
    EXPECT_EQ(rows["t_msg_tree"][1]["serial"][1].dump(),
              R"({"parent":0,"firstChild":null,"next":1,"ctrl":null,"bitOffset":0,"bitSize":8,"nodeType":0,)"
              R"("arrayIndex":null,"nodeId":27,"name":"n","typeId":2,"filter":255,"alias":0,"dims":[0,0,0]})");
    // A blob that cannot even be decompressed does not end the raw dump: the call still succeeds,
    // and the row carries an "error" text beside an empty serial list.
    SetBlob(db, 25, {0, 0, 0, 0});
    ASSERT_TRUE(KivDbGen::DumpDatabaseRaw(db, rows, error)) << error;
    EXPECT_EQ(rows["t_msg_tree"][1]["error"], "blob: tree serial length prefix 0 is not usable");
    EXPECT_EQ(rows["t_msg_tree"][1]["serial"].size(), 0u);
}
