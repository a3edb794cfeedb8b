/* Message schema: the readable description of record types that kiv_dbgen turns into chr_msg.db. */
#ifndef KIV_DBGEN_MSG_SCHEMA_H
#define KIV_DBGEN_MSG_SCHEMA_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace KivDbGen {

// Every schema, database or value problem is reported with this; the public API turns it into text.
class SchemaError : public std::runtime_error {
public:
    explicit SchemaError(const std::string &what) : std::runtime_error(what) {}
};

constexpr uint32_t FILTER_INHERIT = 0xFF;
constexpr uint32_t CODE_CHAR = 0;
constexpr uint32_t CODE_INLINE_UNION = 20;
constexpr uint32_t CODE_INLINE_STRUCT = 22;
constexpr uint32_t FIRST_TABLE_ID = 24;
// A record bigger than a client message could never be delivered.
constexpr uint64_t MAX_RECORD_BITS = 65536ULL * 8;
// No record layout nests this deep; the bound keeps every recursive walk of a schema shallow.
constexpr size_t MAX_NESTING = 64;
// Reused structures are stored expanded in every tree that uses them: the reader takes no tree
// of more nodes than this, and the database holds no more than the second bound in all.
constexpr uint64_t MAX_TREE_NODES = 1000000;
constexpr uint64_t MAX_DATABASE_NODES = 2000000;

enum class FieldKind {
    BASIC,         // a value of a registered basic type, or an array of them
    STRUCT,        // a named structure (its own t_msg_tree row), or an array of them
    INLINE_STRUCT, // members given in place
    INLINE_UNION,  // members given in place, all at the same offset
    BITFIELD,      // a storage unit whose members are bit-field members
    BITS,          // a bit-field member (only inside a BITFIELD)
    PAD,           // unnamed gap: bytes in a structure, bits in a storage unit
};

struct Field {
    FieldKind kind = FieldKind::BASIC;
    std::string name;
    uint32_t code = 0;            // basic code; storage unit code; member code
    std::string typeName;         // STRUCT: the named structure
    std::vector<uint32_t> dims;   // declared sizes, empty for a single value
    std::string ctrl;             // sibling field holding the number of valid elements
    uint32_t filter = FILTER_INHERIT;
    bool alias = false;
    uint32_t bits = 0;            // BITS and PAD: size in bits (PAD in a structure: bytes * 8)
    std::vector<Field> members;   // INLINE_STRUCT, INLINE_UNION, BITFIELD
};

struct StructDef {
    std::string name;
    std::vector<Field> fields;
};

struct RecordDef {
    uint64_t key = 0;
    std::string name;      // root type name when the fields are given in place
    std::string typeName;  // or the named structure the record is laid out as
    bool cache = false;
    uint32_t filter = FILTER_INHERIT;
    std::vector<Field> fields;
};

// Registered basic types: name <-> code, size in bytes.
bool BasicCodeByName(const std::string &name, uint32_t &code);
const char *BasicNameByCode(uint32_t code);
uint32_t BasicSizeByCode(uint32_t code);
bool IsIntegerCode(uint32_t code);
std::string KeyToText(uint64_t key);
// "0x..." hex or decimal; throws SchemaError prefixed with where.
uint64_t ParseKeyText(const std::string &text, const std::string &where);

class MsgSchema {
public:
    // Parses and checks a schema document (throws SchemaError with a path to the bad item).
    void Load(const nlohmann::json &doc);
    // The canonical schema document (what --dump prints for a database made from it).
    nlohmann::ordered_json ToJson() const;

    const std::vector<StructDef> &Structs() const { return m_structs; }
    const std::vector<RecordDef> &Records() const { return m_records; }
    const StructDef *FindStruct(const std::string &name) const;
    const RecordDef *FindRecord(uint64_t key) const;
    const RecordDef *FindRecordByName(const std::string &name) const;
    // Fields a record is laid out with (its own, or its named structure's).
    const std::vector<Field> &RecordFields(const RecordDef &record) const;
    std::string RecordTypeName(const RecordDef &record) const;

    // Layout: sizes in bits, packed.
    uint32_t FieldBits(const Field &field) const;     // the whole field (all elements)
    uint32_t ElementBits(const Field &field) const;   // one element (the field itself when not an array)
    uint32_t FieldsBits(const std::vector<Field> &fields, bool isUnion) const;
    uint32_t StructBits(const std::string &name) const;
    uint32_t RecordBytes(const RecordDef &record) const;

    // Records and structures that can be loaded from a dump: add without the document checks.
    void AddStruct(StructDef def)
    {
        m_structs.push_back(std::move(def));
        ForgetLayout();
    }
    void AddRecord(RecordDef def) { m_records.push_back(std::move(def)); }
    // Checks names, references, control fields and sizes (Load calls it).
    void Validate() const;
    // Legal layouts whose JSON text would be ambiguous: two members of one object under the same key
    // (filter 1 prints a structure under its type name unless the field has the alias flag).
    std::vector<std::string> Warnings() const;

private:
    void CheckFields(const std::vector<Field> &fields, bool isUnion, const std::string &where,
                     std::vector<std::string> &stack) const;
    void CheckField(const Field &field, const std::string &where, std::vector<std::string> &stack) const;
    void CheckStructRefs(const std::string &name, std::vector<std::string> &stack) const;
    unsigned int FieldsDepth(const std::vector<Field> &fields) const;
    // Nodes the fields expand to in a stored tree (saturating above MAX_DATABASE_NODES).
    uint64_t FieldsNodes(const std::vector<Field> &fields) const;
    void CheckExpandedSize() const;
    void CheckKeyClashes(const std::vector<Field> &fields, uint32_t filter, const std::string &where,
                         std::vector<std::string> &out) const;

    void ForgetLayout() const
    {
        m_structBits.clear();
        m_checked.clear();
        m_structDepth.clear();
        m_structNodes.clear();
    }

    std::vector<StructDef> m_structs;
    std::vector<RecordDef> m_records;
    // Each structure is checked and sized once, however often it is nested.
    mutable std::map<std::string, uint32_t> m_structBits;
    mutable std::map<std::string, bool> m_checked;
    mutable std::map<std::string, unsigned int> m_structDepth;
    mutable std::map<std::string, uint64_t> m_structNodes;
};

// Element count of a dimension list (1 for none).
uint64_t ElementCount(const std::vector<uint32_t> &dims);
// Field names inside one object of the rendered text: bit-field members count as members.
void CollectScopeNames(const std::vector<Field> &fields, std::vector<const Field *> &out);

} // namespace KivDbGen

#endif
