/* Lays a schema out as node names and tree serials and writes them into SQLite. */
#include "tools/kiv_dbgen/db_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sqlite3.h>

namespace KivDbGen {

// Numbers the trees and builds all rows in memory. Structures take ids from FIRST_TABLE_ID up in
// schema order and records follow: with a first id of 24 and three structures, these get 24 to 26
// and the first record gets 27.
DbImage::DbImage(const MsgSchema &schema) : m_schema(schema)
{
    uint32_t nextTree = FIRST_TABLE_ID;
    // Structures first, so that every record can refer to their tree ids.
    for (const StructDef &s : schema.Structs()) {
        m_structTrees[s.name] = nextTree++;
    }
    // Needs its own loop: a structure may nest one listed after it, and TypeIdOf looks up ids that
    // must all exist by now.
    for (const StructDef &s : schema.Structs()) {
        uint32_t treeId = m_structTrees[s.name];
        uint32_t nodeId = TypeRow(s.name);
        m_trees.push_back({treeId, nodeId, false, 0, false, BuildSerial(treeId, nodeId, FILTER_INHERIT, s.fields)});
    }
    for (const RecordDef &r : schema.Records()) {
        uint32_t treeId = nextTree++;
        uint32_t nodeId = TypeRow(schema.RecordTypeName(r));
        m_trees.push_back({treeId, nodeId, true, r.key, r.cache,
                           BuildSerial(treeId, nodeId, r.filter, schema.RecordFields(r))});
    }
}

// Returns the name row of a type and adds it on first use. Type and field rows share one id
// sequence taken from the size of m_nodes, so rows may only be appended. The -1 stands where a
// field row has its type.
uint32_t DbImage::TypeRow(const std::string &typeName)
{
    auto it = m_typeRows.find(typeName);
    if (it != m_typeRows.end()) {
        return it->second;
    }
    uint32_t id = FIRST_TABLE_ID + static_cast<uint32_t>(m_nodes.size());
    m_nodes.push_back({id, typeName, -1});
    m_typeRows[typeName] = id;
    return id;
}

// Rows are shared between fields with the same name and type. The same name with two types gets
// two rows.
uint32_t DbImage::FieldRow(const std::string &name, int64_t typeNodeId)
{
    auto key = std::make_pair(name, typeNodeId);
    auto it = m_fieldRows.find(key);
    if (it != m_fieldRows.end()) {
        return it->second;
    }
    uint32_t id = FIRST_TABLE_ID + static_cast<uint32_t>(m_nodes.size());
    m_nodes.push_back({id, name, typeNodeId});
    m_fieldRows[key] = id;
    return id;
}

// Builds the serial of one tree with the root as record 0. m_lastChild is working state that runs
// parallel to nodes, so it is cleared here and only one serial can be built at a time.
std::vector<SerialNode> DbImage::BuildSerial(uint32_t treeId, uint32_t rootNodeId, uint32_t filter,
                                             const std::vector<Field> &fields)
{
    std::vector<SerialNode> nodes;
    m_lastChild.clear();
    SerialNode root;
    root.bitSize = m_schema.FieldsBits(fields, false);
    root.nodeId = rootNodeId;
    root.typeId = treeId; // the record type's own row gives the root its type name
    root.filter = filter;
    uint32_t rootIndex = Add(nodes, SERIAL_NONE, root);
    EmitFields(nodes, fields, rootIndex, 0, false);
    return nodes;
}

// Appends a record and links it as the last child of parent. With root 0, the first child becomes
// its firstChild = 1, and the second is linked from there as next = 2. Callers get an index
// because references into nodes do not survive its growth.
uint32_t DbImage::Add(std::vector<SerialNode> &nodes, uint32_t parent, SerialNode node)
{
    uint32_t index = static_cast<uint32_t>(nodes.size());
    node.parent = parent;
    nodes.push_back(node);
    m_lastChild.push_back(SERIAL_NONE);
    if (parent != SERIAL_NONE) {
        if (m_lastChild[parent] == SERIAL_NONE) {
            nodes[parent].firstChild = index;
        } else {
            nodes[m_lastChild[parent]].next = index;
        }
        m_lastChild[parent] = index;
    }
    return index;
}

// Gives the type as serial records hold it: a tree id for a named structure, otherwise the type
// code. TypeNodeOf gives the t_msg_node id instead, and the two must not be mixed up.
uint32_t DbImage::TypeIdOf(const Field &f) const
{
    if (f.kind == FieldKind::STRUCT) {
        return m_structTrees.at(f.typeName);
    }
    return f.code;
}

// May add a type row, so the call can change m_nodes.
int64_t DbImage::TypeNodeOf(const Field &f)
{
    if (f.kind == FieldKind::STRUCT) {
        return TypeRow(f.typeName);
    }
    return f.code;
}

// Writes one level of fields below parent. Each call has its own scope, so a control name resolves
// only within the same structure. Union members all get the same offset.
void DbImage::EmitFields(std::vector<SerialNode> &nodes, const std::vector<Field> &fields, uint32_t parent,
                         uint32_t bitOffset, bool isUnion)
{
    std::map<std::string, uint32_t> scope;
    std::vector<std::pair<uint32_t, const Field *>> withCtrl;
    uint32_t offset = bitOffset;
    for (const Field &f : fields) {
        uint32_t bits = m_schema.FieldBits(f);
        // A pad writes no record and only moves the offset. The dumper finds the gap and turns it
        // back into a pad.
        if (f.kind != FieldKind::PAD) {
            uint32_t index = EmitField(nodes, f, parent, offset, scope);
            if (!f.ctrl.empty()) {
                withCtrl.emplace_back(index, &f);
            }
        }
        if (!isUnion) {
            offset += bits;
        }
    }
    // Control fields may come after their array, so they are linked once all siblings exist.
    for (const auto &item : withCtrl) {
        nodes[item.first].ctrl = scope.at(item.second->ctrl);
    }
}

// Writes one field with everything below it and returns the index of its record. For an array that
// is the array record and not its element, so a control link is set on the array as a whole.
uint32_t DbImage::EmitField(std::vector<SerialNode> &nodes, const Field &f, uint32_t parent, uint32_t bitOffset,
                            std::map<std::string, uint32_t> &scope)
{
    SerialNode n;
    n.bitOffset = bitOffset;
    n.filter = f.filter;
    n.alias = f.alias ? 1 : 0;
    if (f.kind == FieldKind::BITFIELD) {
        n.nodeType = SERIAL_NODE_BITFIELD;
        n.bitSize = m_schema.ElementBits(f);
        n.typeId = f.code;
        n.nodeId = f.code; // units are named by their size; the id only has to resolve
        uint32_t unit = Add(nodes, parent, n);
        uint32_t offset = bitOffset;
        for (const Field &m : f.members) {
            if (m.kind == FieldKind::BITS) {
                SerialNode b;
                b.nodeType = SERIAL_NODE_BITS;
                b.bitOffset = offset;
                b.bitSize = m.bits;
                b.typeId = m.code;
                b.nodeId = FieldRow(m.name, m.code);
                b.filter = m.filter;
                b.alias = m.alias ? 1 : 0;
                // Entered in the scope of the enclosing structure, so that a field there can name
                // a single bit-field member as its control.
                scope[m.name] = Add(nodes, unit, b);
            }
            // Padding bits inside the unit write no record but still move the next member along.
            offset += m.bits;
        }
        return unit;
    }
    n.typeId = TypeIdOf(f);
    n.nodeId = FieldRow(f.name, TypeNodeOf(f));
    n.bitSize = m_schema.FieldBits(f);
    const std::vector<Field> *members = nullptr;
    if (f.kind == FieldKind::STRUCT) {
        // The members of a named structure are written out again at each use, so a serial can be
        // read without the structure's own row.
        members = &m_schema.FindStruct(f.typeName)->fields;
    } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
        members = &f.members;
    }
    bool isUnion = f.kind == FieldKind::INLINE_UNION;
    uint32_t index;
    if (f.dims.empty()) {
        index = Add(nodes, parent, n);
        if (members != nullptr) {
            EmitFields(nodes, *members, index, bitOffset, isUnion);
        }
    } else {
        n.nodeType = SERIAL_NODE_ARRAY;
        for (size_t i = 0; i < f.dims.size(); ++i) {
            n.dims[i] = f.dims[i];
        }
        index = Add(nodes, parent, n);
        // Arrays of basic values need no element record, since type code and dimensions describe
        // them fully.
        if (members != nullptr) {
            // Only the first element of an array of structures is stored; readers copy it.
            SerialNode e;
            e.bitOffset = bitOffset;
            e.bitSize = m_schema.ElementBits(f);
            e.typeId = n.typeId;
            e.nodeId = f.kind == FieldKind::STRUCT ? TypeRow(f.typeName) : f.code;
            e.arrayIndex = 0;
            uint32_t element = Add(nodes, index, e);
            EmitFields(nodes, *members, element, bitOffset, isUnion);
        }
    }
    scope[f.name] = index;
    return index;
}

namespace {

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtCloser {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

void Exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied before the free, because the exception needs the text afterwards.
        std::string text = err != nullptr ? err : "unknown error";
        sqlite3_free(err);
        throw SchemaError(std::string("sqlite: ") + text);
    }
}

StmtPtr Prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        throw SchemaError(std::string("writing the database failed: ") + sqlite3_errmsg(db));
    }
    return StmtPtr(stmt);
}

// Runs an insert and makes the statement ready for the next row. Without the reset, new values
// could not be bound.
void StepDone(sqlite3 *db, sqlite3_stmt *stmt)
{
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        throw SchemaError(std::string("writing the database failed: ") + sqlite3_errmsg(db));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

// Expects both tables to exist. Each statement is prepared once and reused for all its rows.
void WriteRows(sqlite3 *db, const DbImage &image)
{
    StmtPtr node = Prepare(db, "INSERT INTO t_msg_node (id, name, type_node_id, type_name_id) VALUES (?, ?, ?, -1);");
    for (const NodeRow &row : image.Nodes()) {
        sqlite3_bind_int64(node.get(), 1, row.id);
        sqlite3_bind_text(node.get(), 2, row.name.c_str(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(node.get(), 3, row.typeNodeId);
        StepDone(db, node.get());
    }
    StmtPtr tree = Prepare(db, "INSERT INTO t_msg_tree (id, node_id, alarm_id, cache_flag, tree_serial) "
                               "VALUES (?, ?, ?, ?, ?);");
    for (const TreeRow &row : image.Trees()) {
        std::vector<uint8_t> blob = CompressSerial(EncodeSerial(row.serial));
        sqlite3_bind_int64(tree.get(), 1, row.id);
        sqlite3_bind_int64(tree.get(), 2, row.nodeId);
        if (row.hasKey) {
            // The reader takes alarm_id as a signed 64-bit integer; keys with the top bit set wrap.
            sqlite3_bind_int64(tree.get(), 3, static_cast<sqlite3_int64>(row.key));
        } else {
            // A null key marks the row as a structure for the dumper.
            sqlite3_bind_null(tree.get(), 3);
        }
        sqlite3_bind_int(tree.get(), 4, row.cache ? 1 : 0);
        sqlite3_bind_blob(tree.get(), 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        StepDone(db, tree.get());
    }
}

} // namespace

void WriteDatabaseFile(const MsgSchema &schema, const std::string &dbPath)
{
    // Laid out before any file is created, so a schema that fails here leaves nothing on disk.
    DbImage image(schema);
    // A fresh file of our own beside the target: parallel builds never share it, and a planted
    // file or link at that name is refused rather than written through.
    std::string tmpPath = dbPath + ".tmp" + std::to_string(getpid());
    int fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw SchemaError("cannot create " + tmpPath + ": " + std::strerror(errno));
    }
    // The descriptor only served to claim the name; SQLite opens the file itself by path.
    close(fd);
    sqlite3 *raw = nullptr;
    // No create flag is needed, as SQLite takes the empty file for an empty database.
    int rc = sqlite3_open_v2(tmpPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        // The text belongs to the connection, so it is copied before the handle is closed.
        std::string reason = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
        db.reset();
        std::remove(tmpPath.c_str());
        throw SchemaError("cannot create " + tmpPath + ": " + reason);
    }
    try {
        // One transaction for everything spares a disk sync for each insert.
        Exec(db.get(), "BEGIN;");
        Exec(db.get(), TREE_TABLE_SQL);
        Exec(db.get(), NODE_TABLE_SQL);
        WriteRows(db.get(), image);
        Exec(db.get(), "COMMIT;");
    } catch (...) {
        // Closing first rolls back the open transaction while its file is still there. The
        // statements are already finalized, as WriteRows has been unwound.
        db.reset();
        std::remove(tmpPath.c_str());
        throw;
    }
    // The database must be closed before it takes its final name.
    db.reset();
    // On POSIX systems rename replaces the target in one step, so a reader finds either the old
    // database or the complete new one.
    if (std::rename(tmpPath.c_str(), dbPath.c_str()) != 0) {
        std::remove(tmpPath.c_str());
        throw SchemaError("cannot write " + dbPath);
    }
}

} // namespace KivDbGen
