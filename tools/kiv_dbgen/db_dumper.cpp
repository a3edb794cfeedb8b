/* Reads chr_msg.db back into a schema: names from t_msg_node, layouts from the tree serials. */
#include "tools/kiv_dbgen/db_dumper.h"

#include <functional>
#include <map>
#include <memory>
#include <set>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "tools/kiv_dbgen/serial_format.h"

namespace KivDbGen {
namespace {

struct NameRow {
    std::string name;
    int64_t typeNode;
};

// One t_msg_tree row. Rows with a key become records, rows without one become structures. An empty
// serial means that the row had no blob.
struct TreeData {
    uint32_t id = 0;
    uint32_t nodeId = 0;
    bool hasKey = false;
    uint64_t key = 0;
    bool cache = false;
    std::vector<SerialNode> serial;
};

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtCloser {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};

std::string SerialWhere(const TreeData &t)
{
    return "t_msg_tree id " + std::to_string(t.id);
}

// Load fills m_names and m_trees, then Build decodes the trees into the schema; LoadRaw is a
// separate path that only prints rows. Decoding is recursive: DecodeChildren handles one level,
// DecodeNode one field, ElementType its type, and EnsureStruct goes back to DecodeChildren for a
// named structure. m_depth and m_decoding are not restored when a decode throws, so a Dumper
// serves one database and is then dropped.
class Dumper {
public:
    void Load(const std::string &dbPath);
    void LoadRaw(const std::string &dbPath, nlohmann::ordered_json &out);
    void Build(MsgSchema &schema);

private:
    void Open(const std::string &dbPath);
    void Query(const char *sql, const std::function<void(sqlite3_stmt *)> &row);
    void CheckSerial(const TreeData &t) const;
    std::string NodeName(uint32_t nodeId, const std::string &where) const;
    std::vector<uint32_t> Children(const std::vector<SerialNode> &s, uint32_t parent, const std::string &where) const;
    std::vector<Field> DecodeChildren(const std::vector<SerialNode> &s, uint32_t parent, bool isUnion,
                                      const std::string &where);
    Field DecodeNode(const std::vector<SerialNode> &s, uint32_t k, const std::string &where,
                     std::map<uint32_t, std::string> &scope);
    Field DecodeBitfield(const std::vector<SerialNode> &s, uint32_t k, const std::string &where,
                         std::map<uint32_t, std::string> &scope);
    std::string EnsureStruct(uint32_t treeId, const std::vector<SerialNode> &s, uint32_t membersOf,
                             const std::string &where);
    void ElementType(Field &f, const SerialNode &n, const std::vector<SerialNode> &s, uint32_t membersOf,
                     const std::string &where);

    std::unique_ptr<sqlite3, DbCloser> m_db;
    std::map<uint32_t, NameRow> m_names;
    // Keyed by tree id. Build depends on the ascending order, which makes its result the same on
    // every run.
    std::map<uint32_t, TreeData> m_trees;
    std::map<uint32_t, StructDef> m_structs; // by tree id, once decoded
    // Tree ids being decoded on the current recursion path, used to catch a structure that
    // contains itself.
    std::set<uint32_t> m_decoding;
    // Levels of DecodeChildren now active.
    unsigned int m_depth = 0;
};

// Runs one statement and calls row for each result row. The statement is finalized even when row
// throws. Text and blob pointers last only until the next step, so a callback has to copy what it
// keeps.
void Dumper::Query(const char *sql, const std::function<void(sqlite3_stmt *)> &row)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        // A file without the message tables (or no database at all): the caller names the file.
        throw SchemaError("not a message database");
    }
    std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        row(stmt.get());
    }
    // The loop also ends on errors such as a locked or damaged file. Without this check a partly
    // read table would pass for a complete one.
    if (rc != SQLITE_DONE) {
        throw SchemaError(std::string("reading the database failed: ") + sqlite3_errmsg(m_db.get()));
    }
}

void Dumper::Open(const std::string &dbPath)
{
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Takes ownership before the result is checked, because SQLite usually hands back a handle
    // even when opening fails. The handle is then closed on the throw, yet is still open while its
    // error text is read.
    m_db.reset(raw);
    if (rc != SQLITE_OK) {
        throw SchemaError("cannot open " + dbPath + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
    }
}

nlohmann::ordered_json SerialToJson(const SerialNode &n, const std::map<uint32_t, NameRow> &names)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // SERIAL_NONE marks an absent link and is shown as null, so that it can't be taken for a
    // record number.
    auto index = [](uint32_t v) { return v == SERIAL_NONE ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v); };
    j["parent"] = index(n.parent);
    j["firstChild"] = index(n.firstChild);
    j["next"] = index(n.next);
    j["ctrl"] = index(n.ctrl);
    j["bitOffset"] = n.bitOffset;
    j["bitSize"] = n.bitSize;
    j["nodeType"] = n.nodeType;
    j["arrayIndex"] = index(n.arrayIndex);
    j["nodeId"] = n.nodeId;
    auto name = names.find(n.nodeId);
    // An id without a name row just leaves "name" out. NodeName throws in the same case, but the
    // raw output must work for databases that can't be decoded.
    if (name != names.end()) {
        j["name"] = name->second.name;
    }
    j["typeId"] = n.typeId;
    j["filter"] = n.filter;
    j["alias"] = n.alias;
    j["dims"] = {n.dims[0], n.dims[1], n.dims[2]};
    return j;
}

// Every row as stored, for databases a packed schema cannot express; bad blobs are shown, not fatal.
void Dumper::LoadRaw(const std::string &dbPath, nlohmann::ordered_json &out)
{
    Open(dbPath);
    out = nlohmann::ordered_json::object();
    out["t_msg_node"] = nlohmann::ordered_json::array();
    // Names are read first because the serial records printed below look them up in m_names.
    Query("SELECT * FROM t_msg_node ORDER BY 1;", [this, &out](sqlite3_stmt *st) {
        nlohmann::ordered_json row = nlohmann::ordered_json::array();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char *text = sqlite3_column_text(st, i);
            if (sqlite3_column_type(st, i) == SQLITE_INTEGER) {
                row.push_back(sqlite3_column_int64(st, i));
            } else if (text != nullptr) {
                row.push_back(reinterpret_cast<const char *>(text));
            } else {
                row.push_back(nullptr);
            }
        }
        if (row.size() >= 2 && row[0].is_number_integer()) {
            m_names[static_cast<uint32_t>(row[0].get<int64_t>())] = {row[1].is_string() ? row[1].get<std::string>() : "", -1};
        }
        out["t_msg_node"].push_back(row);
    });
    out["t_msg_tree"] = nlohmann::ordered_json::array();
    Query("SELECT * FROM t_msg_tree ORDER BY 1;", [this, &out](sqlite3_stmt *st) {
        if (sqlite3_column_count(st) < 5) {
            throw SchemaError("t_msg_tree has fewer than 5 columns");
        }
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["id"] = sqlite3_column_int64(st, 0);
        row["nodeId"] = sqlite3_column_int64(st, 1);
        // Null and zero stay distinct here, while Load treats both as having no key.
        if (sqlite3_column_type(st, 2) == SQLITE_NULL) {
            row["alarmId"] = nullptr;
        } else {
            row["alarmId"] = KeyToText(static_cast<uint64_t>(sqlite3_column_int64(st, 2)));
        }
        row["cacheFlag"] = sqlite3_column_int64(st, 3);
        const void *blob = sqlite3_column_blob(st, 4);
        int length = sqlite3_column_bytes(st, 4);
        row["serial"] = nlohmann::ordered_json::array();
        if (blob != nullptr && length > 0) {
            try {
                std::vector<uint8_t> serial = DecompressSerial(static_cast<const uint8_t *>(blob),
                                                               static_cast<size_t>(length), "blob");
                // Decompressing and decoding finish before the first record is added. A bad blob
                // therefore leaves an empty "serial" array beside "error", never half a list.
                for (const SerialNode &n : DecodeSerial(serial.data(), serial.size())) {
                    row["serial"].push_back(SerialToJson(n, m_names));
                }
            } catch (const SchemaError &e) {
                row["error"] = e.what();
            }
        }
        out["t_msg_tree"].push_back(row);
    });
}

void Dumper::Load(const std::string &dbPath)
{
    Open(dbPath);
    // Columns by position, as the service reads them.
    Query("SELECT * FROM t_msg_node;", [this](sqlite3_stmt *st) {
        if (sqlite3_column_count(st) < 4) {
            throw SchemaError("t_msg_node has fewer than 4 columns");
        }
        uint32_t id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
        const unsigned char *text = sqlite3_column_text(st, 1);
        // The text is copied into a std::string here, as SQLite's buffer does not outlive the row.
        // A null name becomes an empty one.
        m_names[id] = {text != nullptr ? reinterpret_cast<const char *>(text) : "", sqlite3_column_int64(st, 2)};
    });
    Query("SELECT * FROM t_msg_tree ORDER BY 1;", [this](sqlite3_stmt *st) {
        if (sqlite3_column_count(st) < 5) {
            throw SchemaError("t_msg_tree has fewer than 5 columns");
        }
        TreeData t;
        t.id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
        t.nodeId = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
        t.key = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
        // Both a null and a zero key column make the row a structure, not a record.
        t.hasKey = sqlite3_column_type(st, 2) != SQLITE_NULL && t.key != 0;
        t.cache = sqlite3_column_int64(st, 3) != 0;
        const void *blob = sqlite3_column_blob(st, 4);
        int length = sqlite3_column_bytes(st, 4);
        // A row without a blob is still stored. Build skips it if it has no key and refuses it if
        // it has one.
        if (blob != nullptr && length > 0) {
            std::vector<uint8_t> serial =
                DecompressSerial(static_cast<const uint8_t *>(blob), static_cast<size_t>(length), SerialWhere(t));
            t.serial = DecodeSerial(serial.data(), serial.size());
            // Has to run before anything walks the serial: Children and the decoders follow links
            // with no bounds or cycle check of their own.
            CheckSerial(t);
        }
        // Serial records keep basic type codes and tree ids in the same typeId, and ElementType
        // tells them apart by value alone. A lower tree id would be read as a type code.
        if (t.id < FIRST_TABLE_ID) {
            throw SchemaError(SerialWhere(t) + ": tree ids below 24 are basic type codes");
        }
        m_trees[t.id] = std::move(t);
    });
}

// Links must stay inside the serial and form a tree; anything else is refused before decoding.
void Dumper::CheckSerial(const TreeData &t) const
{
    const std::vector<SerialNode> &s = t.serial;
    if (s.empty()) {
        throw SchemaError(SerialWhere(t) + ": tree serial holds no record");
    }
    uint32_t n = static_cast<uint32_t>(s.size());
    // First pass: every link is either SERIAL_NONE or a valid index, so the walk below can index
    // freely.
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t link : {s[i].parent, s[i].firstChild, s[i].next, s[i].ctrl}) {
            if (link != SERIAL_NONE && link >= n) {
                throw SchemaError(SerialWhere(t) + ": record " + std::to_string(i) + " links outside the serial");
            }
        }
    }
    // Second pass: walks down from record 0 and marks what it meets. A loop must come back to a
    // marked record, so it ends in an error: if record 1 is the first child of 0 and its next is 1
    // again, the second visit finds it seen. The ctrl links are only range-checked here;
    // DecodeChildren checks where they point.
    std::vector<bool> seen(n, false);
    std::vector<uint32_t> work{0};
    seen[0] = true;
    while (!work.empty()) {
        uint32_t p = work.back();
        work.pop_back();
        for (uint32_t c = s[p].firstChild; c != SERIAL_NONE; c = s[c].next) {
            if (seen[c] || s[c].parent != p) {
                throw SchemaError(SerialWhere(t) + ": record " + std::to_string(c) + " is linked twice or to a wrong parent");
            }
            seen[c] = true;
            work.push_back(c);
        }
    }
}

std::string Dumper::NodeName(uint32_t nodeId, const std::string &where) const
{
    auto it = m_names.find(nodeId);
    // A missing row is fatal because the schema needs a name for the field or structure. An empty
    // name is passed on as it is.
    if (it == m_names.end()) {
        throw SchemaError(where + ": no t_msg_node row " + std::to_string(nodeId));
    }
    return it->second.name;
}

// Lists the direct children in chain order, which the decoders expect to be the order of their bit
// offsets. It ends only because CheckSerial has ruled out loops.
std::vector<uint32_t> Dumper::Children(const std::vector<SerialNode> &s, uint32_t parent, const std::string &) const
{
    std::vector<uint32_t> kids;
    for (uint32_t c = s[parent].firstChild; c != SERIAL_NONE; c = s[c].next) {
        kids.push_back(c);
    }
    return kids;
}

// Returns the name of the structure behind treeId and decodes it on first use. Later calls return
// the stored name and do not look at the members they are given. membersOf is the record whose
// children are the members: record 0 in the structure's own serial, or the record that nests it in
// another one.
std::string Dumper::EnsureStruct(uint32_t treeId, const std::vector<SerialNode> &s, uint32_t membersOf,
                                 const std::string &where)
{
    auto tree = m_trees.find(treeId);
    if (tree == m_trees.end()) {
        throw SchemaError(where + ": type id " + std::to_string(treeId) + " has no t_msg_tree row");
    }
    std::string name = NodeName(tree->second.nodeId, where);
    if (m_structs.count(treeId) != 0) {
        return m_structs[treeId].name;
    }
    // The id is already in the set when the recursion comes back to it. If tree 24 has a field of
    // type 24, the outer call has inserted 24 but not yet stored it in m_structs, so the inner
    // call stops here instead of recursing without end.
    if (!m_decoding.insert(treeId).second) {
        throw SchemaError(where + ": structure \"" + name + "\" contains itself");
    }
    // The nested members in this serial describe the structure completely.
    StructDef def;
    def.name = name;
    def.fields = DecodeChildren(s, membersOf, false, where + " > " + name);
    m_decoding.erase(treeId);
    m_structs[treeId] = def;
    return name;
}

// Sorts typeId by range: basic codes lie below CODE_INLINE_UNION, then come the two inline codes,
// and values from FIRST_TABLE_ID up are tree ids. Whatever lies between is refused. membersOf is
// the field's own record for a single value and element 0 for an array.
void Dumper::ElementType(Field &f, const SerialNode &n, const std::vector<SerialNode> &s, uint32_t membersOf,
                         const std::string &where)
{
    if (n.typeId < CODE_INLINE_UNION) {
        if (BasicNameByCode(n.typeId) == nullptr) {
            throw SchemaError(where + ": type code " + std::to_string(n.typeId) + " is not a registered type");
        }
        f.kind = FieldKind::BASIC;
        f.code = n.typeId;
        return;
    }
    if (n.typeId == CODE_INLINE_UNION || n.typeId == CODE_INLINE_STRUCT) {
        f.kind = n.typeId == CODE_INLINE_UNION ? FieldKind::INLINE_UNION : FieldKind::INLINE_STRUCT;
        f.code = n.typeId;
        // Only an array can get here without a members record, since DecodeNode passes the field's
        // own record for a single structure or union.
        if (membersOf == SERIAL_NONE) {
            throw SchemaError(where + ": array of structures without its first element");
        }
        // Inline members belong to this field alone, so they are kept in it and not in m_structs.
        f.members = DecodeChildren(s, membersOf, n.typeId == CODE_INLINE_UNION, where);
        return;
    }
    if (n.typeId < FIRST_TABLE_ID) {
        throw SchemaError(where + ": type code " + std::to_string(n.typeId) + " is not a registered type");
    }
    if (membersOf == SERIAL_NONE) {
        throw SchemaError(where + ": array of structures without its first element");
    }
    f.kind = FieldKind::STRUCT;
    f.typeName = EnsureStruct(n.typeId, s, membersOf, where);
}

// Decodes a storage unit and its members. The member names go into the caller's scope, because a
// control link may point at a single bit-field member.
Field Dumper::DecodeBitfield(const std::vector<SerialNode> &s, uint32_t k, const std::string &where,
                             std::map<uint32_t, std::string> &scope)
{
    const SerialNode &n = s[k];
    Field f;
    f.kind = FieldKind::BITFIELD;
    f.code = n.typeId;
    f.filter = n.filter & 0xFF;
    // The schema stores only the type code of a unit, so the recorded width must follow from it: a
    // two-byte type needs a bitSize of 16.
    if (n.typeId < 1 || n.typeId > 8 || BasicSizeByCode(n.typeId) * 8 != n.bitSize) {
        throw SchemaError(where + ": storage unit of " + std::to_string(n.bitSize) + " bits with type code " +
                          std::to_string(n.typeId) + " cannot be expressed");
    }
    // First bit not yet covered. Offsets count from the start of the whole record, not of the
    // unit.
    uint32_t expected = n.bitOffset;
    for (uint32_t c : Children(s, k, where)) {
        const SerialNode &m = s[c];
        // Members must come in ascending order, have at least one bit and stay inside the unit.
        if (m.nodeType != SERIAL_NODE_BITS || m.bitOffset < expected || m.bitSize == 0 ||
            m.bitOffset + m.bitSize > n.bitOffset + n.bitSize || m.typeId > 9) {
            throw SchemaError(where + ": bit-field member record " + std::to_string(c) + " cannot be expressed");
        }
        // Unnamed bits become a pad. In a unit at bit 32 with a 3-bit member first and the next
        // member at bit 40, expected is 35 and the pad is 5 bits. Bits after the last member get
        // no pad, since the unit's type code already fixes its size.
        if (m.bitOffset > expected) {
            Field pad;
            pad.kind = FieldKind::PAD;
            pad.bits = m.bitOffset - expected;
            f.members.push_back(pad);
        }
        Field b;
        b.kind = FieldKind::BITS;
        b.name = NodeName(m.nodeId, where);
        b.bits = m.bitSize;
        b.code = m.typeId;
        b.filter = m.filter & 0xFF;
        b.alias = m.alias != 0;
        // Keyed by record index, as that is what ctrl links hold.
        scope[c] = b.name;
        f.members.push_back(b);
        expected = m.bitOffset + m.bitSize;
    }
    if (f.members.empty()) {
        throw SchemaError(where + ": storage unit without members");
    }
    return f;
}

Field Dumper::DecodeNode(const std::vector<SerialNode> &s, uint32_t k, const std::string &where,
                         std::map<uint32_t, std::string> &scope)
{
    const SerialNode &n = s[k];
    // A storage unit has no name of its own, so it leaves before the name lookup and only its
    // members enter the scope.
    if (n.nodeType == SERIAL_NODE_BITFIELD) {
        return DecodeBitfield(s, k, where, scope);
    }
    Field f;
    f.name = NodeName(n.nodeId, where);
    std::string at = where + "." + f.name;
    f.filter = n.filter & 0xFF;
    f.alias = n.alias != 0;
    if (n.nodeType == SERIAL_NODE_ARRAY) {
        // Zero marks an unused dimension: {4, 2, 0} gives 4 and 2.
        for (uint32_t d : n.dims) {
            if (d != 0) {
                f.dims.push_back(d);
            }
        }
        uint32_t element = n.firstChild;
        // Element 0 stands for all elements, so the first child has to be that one. An array of
        // basic values may have no child at all.
        if (element != SERIAL_NONE && s[element].arrayIndex != 0) {
            throw SchemaError(at + ": array whose first child is not element 0");
        }
        ElementType(f, n, s, element, at);
    } else if (n.nodeType == SERIAL_NODE_NORMAL) {
        // A single structure or union is the parent of its own members; a basic value has none to
        // pass.
        ElementType(f, n, s, n.typeId >= CODE_INLINE_UNION ? k : SERIAL_NONE, at);
        if (f.kind == FieldKind::BASIC && n.firstChild != SERIAL_NONE) {
            throw SchemaError(at + ": a basic value with members");
        }
    } else {
        throw SchemaError(at + ": node type " + std::to_string(n.nodeType) + " outside a storage unit");
    }
    scope[k] = f.name;
    return f;
}

// Decodes one level of members in three steps: check each offset against the fields before it,
// turn gaps into pads, and at the end replace control links by field names. In a union every
// member starts where the parent does, so neither running offset nor pads apply.
std::vector<Field> Dumper::DecodeChildren(const std::vector<SerialNode> &s, uint32_t parent, bool isUnion,
                                          const std::string &where)
{
    // Bounds the recursion, so that a very deep serial ends in an error and not in an exhausted
    // stack.
    if (++m_depth > MAX_NESTING) {
        throw SchemaError(where + ": structures nested more than 64 deep");
    }
    std::vector<Field> fields;
    std::map<uint32_t, std::string> scope;
    std::vector<std::pair<size_t, uint32_t>> ctrls;
    // Offsets are absolute within the record, so a nested structure starts at its parent's offset
    // and not at 0.
    uint32_t start = s[parent].bitOffset;
    uint32_t expected = start;
    for (uint32_t c : Children(s, parent, where)) {
        const SerialNode &n = s[c];
        if (isUnion ? n.bitOffset != start : n.bitOffset < expected) {
            throw SchemaError(where + ": record " + std::to_string(c) + " at bit " + std::to_string(n.bitOffset) +
                              " overlaps the field before it");
        }
        // The schema is packed and has no offsets, so a gap has to become an explicit pad. An
        // 8-bit field at 0 followed by one at 32 leaves expected at 8 and gives a pad of 24 bits.
        if (!isUnion && n.bitOffset > expected) {
            if ((n.bitOffset - expected) % 8 != 0) {
                throw SchemaError(where + ": a gap that is not a whole number of bytes");
            }
            Field pad;
            pad.kind = FieldKind::PAD;
            pad.bits = n.bitOffset - expected;
            fields.push_back(pad);
        }
        fields.push_back(DecodeNode(s, c, where, scope));
        if (n.ctrl != SERIAL_NONE) {
            // Keeps the position in fields and not a pointer, since the vector may move as it
            // grows. The name can't be set yet because the control field may come later.
            ctrls.emplace_back(fields.size() - 1, n.ctrl);
        }
        if (!isUnion) {
            expected = n.bitOffset + n.bitSize;
        }
    }
    uint32_t end = start + s[parent].bitSize;
    // Fills up to the parent's own size, so that space after the last field is not lost.
    if (!isUnion && end > expected && (end - expected) % 8 == 0) {
        Field pad;
        pad.kind = FieldKind::PAD;
        pad.bits = end - expected;
        fields.push_back(pad);
    }
    for (const auto &c : ctrls) {
        // The scope holds this level's fields and its bit-field members, so a link into an outer
        // or a nested structure is refused.
        auto it = scope.find(c.second);
        if (it == scope.end()) {
            throw SchemaError(where + "." + fields[c.first].name + ": control field outside the same structure");
        }
        fields[c.first].ctrl = it->second;
    }
    --m_depth;
    return fields;
}

// Decodes structures first and records second, then hands both to the schema and compares sizes.
// The order matters because each step looks up what the one before has stored.
void Dumper::Build(MsgSchema &schema)
{
    std::map<uint32_t, uint32_t> structByNode; // type row -> unkeyed tree id
    for (auto &item : m_trees) {
        TreeData &t = item.second;
        if (!t.hasKey) {
            // If two unkeyed rows share a type row, the one with the higher tree id wins, as
            // m_trees is walked in ascending order.
            structByNode[t.nodeId] = t.id;
            // The structure may already be known from an earlier tree that nests it. One with an
            // empty serial can still be decoded later, when a record nests it.
            if (!t.serial.empty() && m_structs.count(t.id) == 0) {
                EnsureStruct(t.id, t.serial, 0, SerialWhere(t));
            }
        }
    }
    // Records are collected and not added at once, because decoding them can put more structures
    // into m_structs.
    std::vector<RecordDef> records;
    for (auto &item : m_trees) {
        TreeData &t = item.second;
        if (!t.hasKey) {
            continue;
        }
        RecordDef r;
        r.key = t.key;
        r.cache = t.cache;
        std::string where = "record " + KeyToText(t.key);
        if (t.serial.empty()) {
            throw SchemaError(where + ": no tree serial");
        }
        r.filter = t.serial[0].filter & 0xFF;
        auto shared = structByNode.find(t.nodeId);
        // A record whose type row also has a decoded structure refers to it by name. Its own
        // members are not decoded; only its size is compared at the end.
        if (shared != structByNode.end() && m_structs.count(shared->second) != 0) {
            r.typeName = m_structs[shared->second].name;
        } else {
            r.name = NodeName(t.nodeId, where);
            r.fields = DecodeChildren(t.serial, 0, false, where);
        }
        records.push_back(r);
    }
    // All structures go in before any record, so that FindStruct below can see them.
    for (auto &item : m_structs) {
        schema.AddStruct(item.second);
    }
    for (RecordDef &r : records) {
        // A keyed row that other records nest becomes a structure of its own name.
        if (r.typeName.empty() && schema.FindStruct(r.name) != nullptr) {
            // The fields are dropped because the structure already holds them. The record keeps
            // its key, cache flag and filter.
            r.typeName = r.name;
            r.name.clear();
            r.fields.clear();
        }
        schema.AddRecord(r);
    }
    schema.Validate();
    for (const RecordDef &r : schema.Records()) {
        for (auto &item : m_trees) {
            // The packed size worked out from the schema must equal the size stored in the root
            // record: 12 bytes need a bitSize of 96. Record 0 exists here, since keyed rows with
            // an empty serial were refused above.
            if (item.second.hasKey && item.second.key == r.key &&
                schema.RecordBytes(r) * 8 != item.second.serial[0].bitSize) {
                throw SchemaError("record " + KeyToText(r.key) + ": its layout cannot be expressed as a packed schema");
            }
        }
    }
}

} // namespace

void ReadDatabaseRaw(const std::string &dbPath, nlohmann::ordered_json &rows)
{
    Dumper dumper;
    dumper.LoadRaw(dbPath, rows);
}

// The schema is not touched until Build, so a file that can't be loaded leaves it as it was. The
// size check comes after the entries are added, so an exception from there leaves them in it.
void ReadDatabaseFile(const std::string &dbPath, MsgSchema &schema)
{
    Dumper dumper;
    dumper.Load(dbPath);
    dumper.Build(schema);
}

} // namespace KivDbGen
