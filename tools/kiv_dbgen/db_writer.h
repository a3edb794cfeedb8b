/* Schema -> chr_msg.db. */
#ifndef KIV_DBGEN_DB_WRITER_H
#define KIV_DBGEN_DB_WRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tools/kiv_dbgen/msg_schema.h"
#include "tools/kiv_dbgen/serial_format.h"

namespace KivDbGen {

struct NodeRow {
    uint32_t id;
    std::string name;
    int64_t typeNodeId; // -1: the row names a type
};

struct TreeRow {
    uint32_t id;
    uint32_t nodeId;
    bool hasKey;        // false: a structure type that only nested members refer to
    uint64_t key;
    bool cache;
    std::vector<SerialNode> serial;
};

// The rows a schema becomes, before they are written.
class DbImage {
public:
    explicit DbImage(const MsgSchema &schema);
    const std::vector<NodeRow> &Nodes() const { return m_nodes; }
    const std::vector<TreeRow> &Trees() const { return m_trees; }

private:
    uint32_t TypeRow(const std::string &typeName);
    uint32_t FieldRow(const std::string &name, int64_t typeNodeId);
    std::vector<SerialNode> BuildSerial(uint32_t treeId, uint32_t rootNodeId, uint32_t filter,
                                        const std::vector<Field> &fields);
    uint32_t Add(std::vector<SerialNode> &nodes, uint32_t parent, SerialNode node);
    void EmitFields(std::vector<SerialNode> &nodes, const std::vector<Field> &fields, uint32_t parent,
                    uint32_t bitOffset, bool isUnion);
    uint32_t EmitField(std::vector<SerialNode> &nodes, const Field &f, uint32_t parent, uint32_t bitOffset,
                       std::map<std::string, uint32_t> &scope);
    uint32_t TypeIdOf(const Field &f) const;
    int64_t TypeNodeOf(const Field &f);

    const MsgSchema &m_schema;
    std::vector<NodeRow> m_nodes;
    std::vector<TreeRow> m_trees;
    std::map<std::string, uint32_t> m_typeRows;
    std::map<std::pair<std::string, int64_t>, uint32_t> m_fieldRows;
    std::map<std::string, uint32_t> m_structTrees;
    std::vector<uint32_t> m_lastChild;
};

// Writes the database to a temporary file beside dbPath and renames it into place.
void WriteDatabaseFile(const MsgSchema &schema, const std::string &dbPath);

} // namespace KivDbGen

#endif
