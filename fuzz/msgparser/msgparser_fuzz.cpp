// Database rows, tree serials and record buffers through tree construction and rendering.
// Input: byte 0 = flags, byte 1 = serial record count, then the serial (count * 60 bytes, or with
// FLAG_BLOB a length-prefixed zstd blob of blob-length bytes given in byte 2), then the record.
// Names come from a reader that answers every lookup from the id alone, so references, chains,
// cycles and missing rows all occur.
// Byte 0 = DB_MODE instead: the input is rows of a real database file (any SQL value in any
// column) read through ZeMsgDbRead; see FuzzDatabase.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include "fuzz/common/fuzz_temp.h"
#include "log_capture.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/common/kiv_tool_text.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_msg_parser.h"

namespace {
// Renders one input in one of two ways and aborts when the result breaks a promise. In tree mode
// LLVMFuzzerTestOneInput shrinks the serial's dimensions, hands it to a FuzzReader that answers in
// place of the database, and renders through ZeMsgParser and ZeJsonMsg. In database mode
// FuzzDatabase first writes a real SQLite file, renders from it, then has CheckReusePath compare
// the render cache with that result. Rendered text goes through CheckText, which pairs the strict
// JsonCheck with the nlohmann parser. The database path, the reuse cache and the log muting are
// static and last across inputs.
constexpr unsigned int FLAG_BLOB = 0x01;
constexpr unsigned int FLAG_RAW_DIMENSIONS = 0x02;
constexpr unsigned int FLAG_CACHE = 0x04;
constexpr unsigned int FLAG_NO_NESTED_ROWS = 0x08;
constexpr size_t RECORD_SIZE = 60;
constexpr unsigned int MAX_FUZZ_DIMENSION = 300;
constexpr unsigned int ODD_ROW_IDS = 5000;
constexpr uint64_t MAX_FUZZ_ELEMENTS = 65536;

// Declared early because FuzzReader must cap a blob's serial itself, once it is inflated.
void CapElementProduct(std::vector<unsigned char> &serial);

// Allocates with malloc because a refused row's name is released with free. Returns null when the
// allocation fails.
char *NewName(const std::string &text)
{
    char *name = static_cast<char *>(malloc(text.size() + 1));
    if (name != nullptr) {
        memcpy(name, text.c_str(), text.size() + 1);
    }
    return name;
}

class FuzzReader : public ZeMsgDbRead {
public:
    FuzzReader(std::vector<unsigned char> serial, bool blob, unsigned int flags)
        : m_serial(std::move(serial)), m_blob(blob), m_flags(flags)
    {
    }
    bool Open(const std::string &) override { return true; }
    bool LoadNodeTableByNodeIds(const std::unordered_set<unsigned int> &ids,
                                std::unordered_map<unsigned int, NodeTable> &rows) override
    {
        bool any = false;
        for (unsigned int id : ids) {
            // Ids below 5000 are ordinary rows; larger ones go missing, lose their names, or chain
            // and loop their type references.
            bool odd = id >= ODD_ROW_IDS;
            // For example, 5012 % 13 is 7, so that id has no row at all.
            if (odd && id % 13 == 7) {
                continue;
            }
            NodeTable row;
            row.id = id;
            // For example, 5010 % 11 is 5, so its row exists but has an empty name.
            row.name = NewName(odd && id % 11 == 5 ? std::string() : "n" + std::to_string(id));
            // Covers the root node 100 and the range that LoadTreeByIds draws from when it adds
            // 900 to a remainder (900 to 1899). These rows get a fixed type id, never a computed
            // reference.
            bool typeRow = id == 100 || (id >= 900 && id < 2000);
            // Multiples of 5 point to the next id, and ids with remainder 1 point to themselves:
            // 5005 leads to 5006, which loops on itself. The rest fall back to an ordinary id
            // below 24.
            unsigned int reference = id % 5 == 0 ? id + 1 : (id % 5 == 1 ? id : id % 24);
            row.typeNodeId = typeRow ? 0xFFFFFFFF : (odd ? reference : id % 24);
            row.typeNameId = odd && id % 17 == 3 ? id + 2 : 0xFFFFFFFF;
            // An id already in the map keeps its old row, so the name just allocated has no owner
            // and is freed here.
            if (!rows.emplace(id, row).second) {
                free(row.name);
            }
            any = true;
        }
        return any;
    }
    bool LoadTreeByIds(const std::unordered_set<unsigned long> &ids, const std::string &idName, bool,
                       std::unordered_map<unsigned int, TreeTable> &rows) override
    {
        // A lookup by alarm_id is the one that receives the fuzzed serial; a lookup by any other
        // column gets generated rows without one.
        if (idName == "alarm_id") {
            TreeTable row;
            row.treeId = 24;
            row.nodeId = 100;
            // Needs at least one id in the set; begin() of an empty set must not be dereferenced.
            row.alarmId = *ids.begin();
            row.cacheFlag = (m_flags & FLAG_CACHE) != 0;
            if (m_blob) {
                if (!DecompressTreeSerial(m_serial.data(), static_cast<int>(m_serial.size()), m_inflated)) {
                    return false;
                }
                // The cap has to wait until here, since the entry point only sees the compressed
                // bytes. ClampDimensions is not applied to blobs.
                CapElementProduct(m_inflated);
                // The row borrows the reader's own buffer. A later alarm_id lookup inflates into
                // the same vector and can move or overwrite these bytes.
                row.treeSerial.buf = m_inflated.data();
                row.treeSerial.len = static_cast<unsigned int>(m_inflated.size());
            } else {
                row.treeSerial.buf = m_serial.empty() ? nullptr : m_serial.data();
                row.treeSerial.len = static_cast<unsigned int>(m_serial.size());
            }
            rows.emplace(row.treeId, row);
            return true;
        }
        if ((m_flags & FLAG_NO_NESTED_ROWS) != 0) {
            return false;
        }
        for (unsigned long id : ids) {
            TreeTable row;
            row.treeId = static_cast<unsigned int>(id);
            // Id 24 is a multiple of 3 and gets node 924, a type row; id 25 simply gets node 25.
            row.nodeId = id % 3 == 0 ? 900 + static_cast<unsigned int>(id % 1000) : static_cast<unsigned int>(id);
            rows.emplace(row.treeId, row);
        }
        return true;
    }

private:
    std::vector<unsigned char> m_serial;
    // Kept as a member so that the bytes behind treeSerial outlive the lookup that inflated them.
    std::vector<unsigned char> m_inflated;
    bool m_blob;
    unsigned int m_flags;
};

// Strict check of the rendered text: objects, arrays, strings and integers only.
class JsonCheck {
public:
    // Keeps only a reference, so the text must outlive the checker.
    explicit JsonCheck(const std::string &text) : m_text(text) {}
    bool Valid()
    {
        // The value must use up the whole text, so trailing bytes fail. Whitespace is not skipped
        // anywhere between tokens and fails too.
        return Value(0) && m_at == m_text.size();
    }

private:
    bool Value(int depth)
    {
        // The depth limit bounds the recursion between Value and Container, so deep nesting ends
        // in a refusal and not in a stack overflow.
        if (depth > 4096 || m_at >= m_text.size()) {
            return false;
        }
        char c = m_text[m_at];
        if (c == '{') {
            return Container(depth, '}', true);
        }
        if (c == '[') {
            return Container(depth, ']', false);
        }
        if (c == '"') {
            return String();
        }
        // Anything else must be an integer; true, null or a space has no digits and is refused.
        return Number();
    }
    bool Container(int depth, char close, bool keyed)
    {
        ++m_at;
        // The empty container is handled apart, because the loop below demands a member after the
        // opening bracket and after each comma. That is also why "[1,]" fails.
        if (m_at < m_text.size() && m_text[m_at] == close) {
            ++m_at;
            return true;
        }
        while (true) {
            // The order matters: String moves m_at past the key, then the bound is tested before
            // the colon is read and consumed.
            if (keyed && (!String() || m_at >= m_text.size() || m_text[m_at++] != ':')) {
                return false;
            }
            if (!Value(depth + 1) || m_at >= m_text.size()) {
                return false;
            }
            char c = m_text[m_at++];
            if (c == close) {
                return true;
            }
            if (c != ',') {
                return false;
            }
        }
    }
    bool String()
    {
        if (m_at >= m_text.size() || m_text[m_at] != '"') {
            return false;
        }
        for (++m_at; m_at < m_text.size(); ++m_at) {
            // Skips the escaped character whatever it is, so \" does not end the string. Whether
            // the escape itself is legal is left to the nlohmann check. A backslash as the last
            // byte runs past the end and gives false.
            if (m_text[m_at] == '\\') {
                ++m_at;
            } else if (m_text[m_at] == '"') {
                ++m_at;
                return true;
            }
        }
        return false;
    }
    bool Number()
    {
        size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') {
            ++m_at;
        }
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            ++m_at;
        }
        // Refuses both no characters at all and a lone minus. Leading zeros pass here and are
        // caught by the nlohmann check. A fraction stops at the point, which the caller then
        // refuses.
        return m_at > start && m_text[m_at - 1] != '-';
    }
    const std::string &m_text;
    size_t m_at = 0;
};

[[noreturn]] void Fail(const char *what, const std::string &text)
{
    fprintf(stderr, "msgparser oracle: %s: %.400s\n", what, text.c_str());
    // The abort is what makes the fuzzer record the input as a failure.
    abort();
}

// Every text a client gets must parse as JSON once invalid UTF-8 is replaced (kivctl does so).
void CheckText(const std::string &text)
{
    if (!JsonCheck(text).Valid()) {
        Fail("malformed text", text);
    }
    bool lossy = false;
    if (!nlohmann::json::accept(KivToolText::RepairUtf8(text, lossy))) {
        Fail("not JSON after UTF-8 repair", text);
    }
}

// The builder refuses names that would need escaping; only databases without them promise JSON.
bool NamesNeedNoEscaping(const std::string &path)
{
    sqlite3 *db = nullptr;
    bool clean = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt *stmt = nullptr;
    // The cast to blob exposes the bytes of a name of any SQL type, numbers included. A NULL or
    // empty name yields a null pointer, which the loop below tolerates.
    clean = clean && sqlite3_prepare_v2(db, "select cast(name as blob) from t_msg_node;", -1, &stmt, nullptr) == SQLITE_OK;
    while (clean && sqlite3_step(stmt) == SQLITE_ROW) {
        const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, 0));
        for (int i = 0; bytes != nullptr && i < sqlite3_column_bytes(stmt, 0); ++i) {
            if (bytes[i] < 0x20 || bytes[i] == '"' || bytes[i] == '\\' || bytes[i] == 0x7F) {
                clean = false;
            }
        }
    }
    // The statement must be finalized before the close, or sqlite3_close refuses and the
    // connection stays open. A failed open or prepare ends up here too and returns false, so the
    // caller skips the JSON check.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return clean;
}

// The reuse path promises the per-call path's result and text, on a miss and on a hit.
void CheckReusePath(const std::string &path, unsigned long key, const uint8_t *record, unsigned int length, bool ok,
                    const std::string &text)
{
    // One cache serves all inputs although WriteDatabase replaces the file at the same path, so
    // differing content left from an earlier input would show up in the comparison below.
    static ZeJsonRenderCache cache;
    cache.SetRecheckInterval(0);
    if (!cache.Open(path)) {
        Fail("the reuse path cannot open what the per-call path opened", path);
    }
    for (int pass = 0; pass < 2; ++pass) {
        // The same starting text as in FuzzDatabase, so a call that leaves its output alone still
        // compares equal. Failed calls are compared as well.
        std::string again = "untouched";
        bool okAgain = cache.GetJsonContent(key, record, length, again);
        if (okAgain != ok || again != text) {
            Fail(pass == 0 ? "the reuse path differs from the per-call path" :
                             "the reuse path differs on a hit", again + " <> " + text);
        }
    }
}

// Compared with the whole of byte 0, so this one combination of flag bits never reaches tree mode.
constexpr uint8_t DB_MODE = 0xDB;
constexpr unsigned long DB_KEY = 0x5;

// Binds one column value taken from the input: [type][length][bytes].
bool BindValue(sqlite3_stmt *stmt, int column, const uint8_t *&data, const uint8_t *end)
{
    if (end - data < 2) {
        return false;
    }
    unsigned int type = data[0] % 5;
    size_t length = data[1];
    data += 2;
    // A length beyond the input is cut to what is left: 200 with 10 bytes remaining becomes 10.
    length = length > static_cast<size_t>(end - data) ? static_cast<size_t>(end - data) : length;
    const uint8_t *bytes = data;
    data += length;
    int64_t integer = 0;
    // Takes at most 8 bytes and leaves the missing ones zero. On a little-endian machine the input
    // bytes 1, 1, 5 bind the integer 5, which equals DB_KEY.
    memcpy(&integer, bytes, length < sizeof(integer) ? length : sizeof(integer));
    switch (type) {
        case 0: return sqlite3_bind_null(stmt, column) == SQLITE_OK;
        case 1: return sqlite3_bind_int64(stmt, column, integer) == SQLITE_OK;
        case 2:
            return sqlite3_bind_text(stmt, column, reinterpret_cast<const char *>(bytes), static_cast<int>(length),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
        case 3: return sqlite3_bind_blob(stmt, column, bytes, static_cast<int>(length), SQLITE_TRANSIENT) == SQLITE_OK;
        // The division produces fractional values: 5 is bound as about 0.714.
        default: return sqlite3_bind_double(stmt, column, static_cast<double>(integer) / 7.0) == SQLITE_OK;
    }
}

// Writes byte 1 rows (each: table byte, then 4 or 5 values) into a fresh file; the rest is the record.
const uint8_t *WriteDatabase(const std::string &path, const uint8_t *data, const uint8_t *end)
{
    // Without this the previous input's tables and rows would still be there.
    unlink(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    // The columns have no declared type, so SQLite stores each value in the type it was bound with
    // and does not convert it. Journal and syncing are off because the file is disposable.
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "create table t_msg_tree (id, root_node_id, alarm_id, cache_flag, tree_serial);"
                     "create table t_msg_node (id, name, type_node_id, type_name_id);", nullptr, nullptr, nullptr);
    unsigned int rows = end > data ? *data++ : 0;
    for (unsigned int r = 0; r < rows && data < end; ++r) {
        bool tree = (*data++ & 1) != 0;
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, tree ? "insert into t_msg_tree values (?, ?, ?, ?, ?);"
                                    : "insert into t_msg_node values (?, ?, ?, ?);", -1, &stmt, nullptr);
        bool ok = stmt != nullptr;
        for (int column = 1; ok && column <= (tree ? 5 : 4); ++column) {
            ok = BindValue(stmt, column, data, end);
        }
        // A row whose values run out midway is dropped, but the bytes it consumed are not given
        // back to the record.
        if (ok) {
            sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    // Points into the caller's input, at its end when the rows used everything. Null is returned
    // only when the file could not be opened.
    return data;
}

void FuzzDatabase(const uint8_t *data, size_t size)
{
    static const std::string path = KivFuzz::TempDir("msgparser") + "/chr_msg.db";
    const uint8_t *record = WriteDatabase(path, data + 1, data + size);
    if (record == nullptr) {
        return;
    }
    auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    if (renderer == nullptr || !renderer->Open(path)) {
        return;
    }
    std::string text = "untouched";
    auto length = static_cast<unsigned int>(data + size - record);
    bool ok = renderer->GetJsonContent(DB_KEY, record, length, text);
    if (getenv("KIV_FUZZ_SHOW") != nullptr) {
        fprintf(stderr, "%s %s\n", ok ? "ok" : "failed", text.c_str());
    }
    // Text still "untouched" means the call never wrote its output, so there is nothing to check.
    // The name scan comes last because it opens the file again.
    if (ok && text != "untouched" && !text.empty() && NamesNeedNoEscaping(path)) {
        CheckText(text);
    }
    CheckReusePath(path, DB_KEY, record, length, ok, text);
    unsigned int filter = 0;
    (void)renderer->GetFilter(DB_KEY, filter);
    ZeMsgDbRead reader;
    std::unordered_set<unsigned long> keys;
    if (reader.Open(path)) {
        (void)reader.LoadMsgKeyIds(keys);
    }
}

void ClampDimensions(std::vector<unsigned char> &serial)
{
    // A trailing partial record is left as it is.
    for (size_t at = 0; at + RECORD_SIZE <= serial.size(); at += RECORD_SIZE) {
        for (size_t field = 48; field < 60; field += 4) {
            uint32_t value = 0;
            memcpy(&value, &serial[at + field], sizeof(value));
            // Brings the three dimensions at offsets 48, 52 and 56 into 0 to 299; 1000 becomes
            // 100.
            value %= MAX_FUZZ_DIMENSION;
            memcpy(&serial[at + field], &value, sizeof(value));
        }
    }
}

// Arrays nest, so their element counts multiply: a legal tree of a few records can render for
// minutes (and one timeout ends a run). The largest dimension is halved until the product over
// the serial is at most MAX_FUZZ_ELEMENTS. A record beyond the parser's node limit on its own
// keeps its sizes: it is refused before anything is built.
void CapElementProduct(std::vector<unsigned char> &serial)
{
    uint64_t product = 1;
    for (size_t at = 0; at + RECORD_SIZE <= serial.size(); at += RECORD_SIZE) {
        uint32_t dims[3];
        memcpy(dims, &serial[at + 48], sizeof(dims));
        uint64_t own = 1;
        for (uint32_t d : dims) {
            // Zero counts as one so that it cannot wipe out the product. Limiting each step to
            // UINT32_MAX keeps the next multiplication within 64 bits.
            own *= d == 0 ? 1 : d;
            own = std::min<uint64_t>(own, UINT32_MAX);
        }
        if (own > ZeMsgParser::MAX_TREE_NODES) {
            continue;
        }
        // The running product never exceeds MAX_FUZZ_ELEMENTS between records, so the loop ends at
        // the latest when this record's own product is 1. With 1000 so far and dimensions 10, 10,
        // 1, the first 10 becomes 5 and the total 50000.
        while (product * own > MAX_FUZZ_ELEMENTS) {
            uint32_t *largest = std::max_element(dims, dims + 3);
            // Dividing first is exact, because the largest dimension is a factor of own.
            own = own / *largest * (*largest / 2 == 0 ? 1 : *largest / 2);
            *largest /= 2;
        }
        product *= own;
        memcpy(&serial[at + 48], dims, sizeof(dims));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool muted = [] {
        KivPlatform::MuteLog();
        return true;
    }();
    (void)muted;
    // Byte 2 is read as the blob length below, so three bytes are the least that can be parsed.
    if (size < 3) {
        return 0;
    }
    if (data[0] == DB_MODE) {
        FuzzDatabase(data, size);
        return 0;
    }
    unsigned int flags = data[0];
    bool blob = (flags & FLAG_BLOB) != 0;
    size_t serialLen = blob ? data[2] : static_cast<size_t>(data[1]) * RECORD_SIZE;
    size_t offset = blob ? 3 : 2;
    // With 100 bytes and a count of 2, the 120 wanted become 98: one whole record, 38 bytes of a
    // second, and an empty message record.
    serialLen = serialLen > size - offset ? size - offset : serialLen;
    std::vector<unsigned char> serial(data + offset, data + offset + serialLen);
    // Must come before the cap. CapElementProduct skips records beyond the node limit, and
    // clamping those afterwards would bring them back uncounted.
    if (!blob && (flags & FLAG_RAW_DIMENSIONS) == 0) {
        ClampDimensions(serial); // keeps most inputs fast; raw sizes reach the node limits
    }
    if (!blob) {
        CapElementProduct(serial);
    }
    std::vector<unsigned char> record(data + offset + serialLen, data + size);
    // The upper four flag bits, which no FLAG_ constant uses, choose among 16 neighbouring keys.
    unsigned long key = 0x10100000001UL + (flags >> 4);

    // The serial is moved into the reader and must not be used here afterwards.
    auto reader = std::make_shared<FuzzReader>(std::move(serial), blob, flags);
    auto parser = std::make_shared<ZeMsgParser>(reader);
    ZeJsonMsg renderer(parser);
    std::string text = "untouched";
    bool ok = renderer.GetJsonContent(key, record.data(), static_cast<unsigned int>(record.size()), text);
    if (getenv("KIV_FUZZ_SHOW") != nullptr) {
        fprintf(stderr, "%s %s\n", ok ? "ok" : "failed", text.c_str());
    }
    if (ok && text != "untouched" && !text.empty()) {
        CheckText(text); // the reader's names need no escaping
    }
    unsigned int filter = 0;
    bool cacheFlag = false;
    (void)renderer.GetFilter(key, filter);
    (void)renderer.GetAppCache(key, cacheFlag);
    // Joins the text with an empty object and itself; whenever the join reports success, its
    // result must be valid JSON as well.
    if (ok && text != "untouched") {
        std::string merged;
        if (renderer.ConcatenateArrayJson({text, "{}", text}, merged)) {
            CheckText(merged);
        }
    }
    return 0;
}
