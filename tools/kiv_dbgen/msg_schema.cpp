/* Schema model: basic types, packed layout and the checks every schema passes. */
#include "tools/kiv_dbgen/msg_schema.h"

#include "tools/common/kiv_tool_parse.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace KivDbGen {
namespace {

// Works out the packed size of schema types and checks that structures and records are well
// formed. Sizes are counted in bits with fields laid back to back, and a union takes the size of
// its largest member. Validate drives the checks: first each structure and what it refers to, then
// the records, then the number of nodes everything expands to. The reference walk fills maps of
// checked names and depths that later steps read, so it has to run before depths and nodes are
// counted.
struct BasicType {
    const char *name;
    uint32_t size;
};

// Sizes of codes 0..18; codes above carry their size in the node. Unnamed codes are never used.
const BasicType BASIC_TYPES[] = {
    {"char", 1}, {"INT8", 1}, {"UINT8", 1}, {"INT16", 2}, {"UINT16", 2}, {"INT32", 4},
    {"UINT32", 4}, {"INT64", 8}, {"UINT64", 8}, {"boolean", 1}, {nullptr, 4}, {nullptr, 2},
    {nullptr, 1}, {"pointer", 4}, {"pointer_u64", 8}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
    {nullptr, 0},
};
// Taken from the array itself, so the bounds tests below follow when a row is added.
constexpr uint32_t BASIC_TABLE_SIZE = sizeof(BASIC_TYPES) / sizeof(BASIC_TYPES[0]);

} // namespace

uint64_t ParseKeyText(const std::string &text, const std::string &where)
{
    if (text.empty()) {
        throw SchemaError(where + ": empty key");
    }
    uint64_t value = 0;
    // Each case returns or throws, which is why nothing follows the switch. Outcomes other than
    // success and overflow are all reported as not a number.
    switch (KivToolParse::ParseNumberText(text, UINT64_MAX, value)) {
        case KivToolParse::NumberError::NONE:
            return value;
        case KivToolParse::NumberError::TOO_LARGE:
            throw SchemaError(where + ": key \"" + text + "\" does not fit in 64 bits");
        default:
            throw SchemaError(where + ": key \"" + text + "\" is not a number");
    }
}

bool BasicCodeByName(const std::string &name, uint32_t &code)
{
    for (uint32_t i = 0; i < BASIC_TABLE_SIZE; ++i) {
        // Unnamed rows hold a null pointer, which must be ruled out before the comparison reads it
        // as a string. When nothing matches, code is left unset.
        if (BASIC_TYPES[i].name != nullptr && name == BASIC_TYPES[i].name) {
            code = i;
            return true;
        }
    }
    return false;
}

const char *BasicNameByCode(uint32_t code)
{
    // Null for codes past the table and for unnamed ones alike: 9 gives "boolean", while 10 and 19
    // give null.
    return code < BASIC_TABLE_SIZE ? BASIC_TYPES[code].name : nullptr;
}

uint32_t BasicSizeByCode(uint32_t code)
{
    // Zero means the code alone does not tell the size, as for 15 to 18 and codes past the table.
    // CheckField relies on this to refuse such fields.
    return code < BASIC_TABLE_SIZE ? BASIC_TYPES[code].size : 0;
}

bool IsIntegerCode(uint32_t code)
{
    // Takes in char (0), boolean (9) and the two pointer codes (13 and 14), so it is wider than
    // the control field test in CheckFields, which accepts only 1 to 8.
    return code <= 9 || code == 13 || code == 14;
}

std::string KeyToText(uint64_t key)
{
    char text[24];
    // Zero padding gives all keys the same width: 26 becomes 0x000000000000001a. That is 18
    // characters and the terminator, which fits the buffer.
    snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(key));
    return text;
}

uint64_t ElementCount(const std::vector<uint32_t> &dims)
{
    // Starting at 1 makes a field without dimensions count as one element.
    uint64_t n = 1;
    for (uint32_t d : dims) {
        n *= d;
        // Checked after each factor, so the product stays small enough for 64 bits however many
        // dimensions follow.
        if (n > MAX_RECORD_BITS) {
            return MAX_RECORD_BITS + 1; // saturate: only ever compared against the record bound
        }
    }
    return n;
}

// Lists the fields that share one naming scope. Members of a bit-field unit are lifted into the
// scope around it, while the unit itself and padding are left out. Members of an inline structure
// are not entered, as they form a scope of their own. The pointers refer into fields, so they hold
// only while that vector is unchanged.
void CollectScopeNames(const std::vector<Field> &fields, std::vector<const Field *> &out)
{
    for (const Field &f : fields) {
        if (f.kind == FieldKind::BITFIELD) {
            for (const Field &m : f.members) {
                if (m.kind == FieldKind::BITS) {
                    out.push_back(&m);
                }
            }
        } else if (f.kind != FieldKind::PAD) {
            out.push_back(&f);
        }
    }
}

// The pointer refers into m_structs and holds only until that vector changes. With equal names the
// first would win, but Validate refuses duplicates.
const StructDef *MsgSchema::FindStruct(const std::string &name) const
{
    for (const StructDef &s : m_structs) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

const RecordDef *MsgSchema::FindRecord(uint64_t key) const
{
    for (const RecordDef &r : m_records) {
        if (r.key == key) {
            return &r;
        }
    }
    return nullptr;
}

// Compares type names, so records that share a structure all match the same name and the first of
// them is returned.
const RecordDef *MsgSchema::FindRecordByName(const std::string &name) const
{
    for (const RecordDef &r : m_records) {
        if (RecordTypeName(r) == name) {
            return &r;
        }
    }
    return nullptr;
}

// A record either borrows the fields of the structure it names or carries its own. The result is a
// reference into the schema or the record, so it must not outlive them.
const std::vector<Field> &MsgSchema::RecordFields(const RecordDef &record) const
{
    if (!record.typeName.empty()) {
        const StructDef *def = FindStruct(record.typeName);
        if (def == nullptr) {
            throw SchemaError(KeyToText(record.key) + ": unknown structure \"" + record.typeName + "\"");
        }
        return def->fields;
    }
    return record.fields;
}

std::string MsgSchema::RecordTypeName(const RecordDef &record) const
{
    // A record without a structure goes by its own name, which is why Validate keeps such names
    // apart from structure names.
    return record.typeName.empty() ? record.name : record.typeName;
}

uint32_t MsgSchema::StructBits(const std::string &name) const
{
    auto cached = m_structBits.find(name);
    if (cached != m_structBits.end()) {
        return cached->second;
    }
    const StructDef *def = FindStruct(name);
    if (def == nullptr) {
        throw SchemaError("unknown structure \"" + name + "\"");
    }
    // Sizing recurses through nested structures and would not end on one that contains itself, so
    // an unchecked structure is walked first. A fresh stack is enough, because the walk asks for
    // the size of a nested structure only after checking it.
    if (m_checked.count(name) == 0) {
        std::vector<std::string> stack;
        CheckStructRefs(name, stack);
    }
    uint32_t bits = FieldsBits(def->fields, false);
    m_structBits[name] = bits;
    return bits;
}

uint32_t MsgSchema::ElementBits(const Field &field) const
{
    switch (field.kind) {
        case FieldKind::BASIC:
            return BasicSizeByCode(field.code) * 8;
        case FieldKind::STRUCT:
            return StructBits(field.typeName);
        case FieldKind::INLINE_STRUCT:
            return FieldsBits(field.members, false);
        case FieldKind::INLINE_UNION:
            return FieldsBits(field.members, true);
        case FieldKind::BITFIELD:
            // The whole unit counts, whatever its members use: three 4-bit members in a UINT16
            // unit take 16 bits, not 12.
            return BasicSizeByCode(field.code) * 8;
        case FieldKind::BITS:
        case FieldKind::PAD:
            return field.bits;
    }
    return 0;
}

uint32_t MsgSchema::FieldBits(const Field &field) const
{
    // Widened before the multiplication so that the product cannot wrap. A 64-bit element with
    // dims {1024, 8} makes 8192 * 64 = 524288 bits, which is 65536 bytes. A saturated count still
    // ends above the bound for any element that is not empty.
    uint64_t bits = static_cast<uint64_t>(ElementBits(field)) * ElementCount(field.dims);
    if (bits > MAX_RECORD_BITS) {
        throw SchemaError("field \"" + field.name + "\" is larger than 65536 bytes");
    }
    return static_cast<uint32_t>(bits);
}

uint32_t MsgSchema::FieldsBits(const std::vector<Field> &fields, bool isUnion) const
{
    uint64_t bits = 0;
    for (const Field &f : fields) {
        uint64_t one = FieldBits(f);
        // Members of 32 and 64 bits make 96 bits in a structure and 64 in a union. Testing the
        // bound on each pass keeps the sum small, and an empty list gives 0.
        bits = isUnion ? std::max(bits, one) : bits + one;
        if (bits > MAX_RECORD_BITS) {
            throw SchemaError("a structure is larger than 65536 bytes");
        }
    }
    return static_cast<uint32_t>(bits);
}

uint32_t MsgSchema::RecordBytes(const RecordDef &record) const
{
    // The division drops nothing for a validated schema, since Validate refuses records that do
    // not end on a whole byte.
    return FieldsBits(RecordFields(record), false) / 8;
}

unsigned int MsgSchema::FieldsDepth(const std::vector<Field> &fields) const
{
    unsigned int depth = 0;
    for (const Field &f : fields) {
        unsigned int one = 0;
        if (f.kind == FieldKind::STRUCT) {
            // The stored depth already includes the structure's own level, so nothing is added,
            // unlike for inline members. A name not yet walked would count as 0, so
            // CheckStructRefs has to come first. If A holds only basic fields its depth is 1, and
            // a B with a field of type A gets 1 + 1 = 2.
            auto it = m_structDepth.find(f.typeName);
            one = it != m_structDepth.end() ? it->second : 0;
        } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
            one = 1 + FieldsDepth(f.members);
        }
        depth = std::max(depth, one);
    }
    return depth;
}

uint64_t MsgSchema::FieldsNodes(const std::vector<Field> &fields) const
{
    uint64_t nodes = 0;
    for (const Field &f : fields) {
        uint64_t one = 0;
        if (f.kind == FieldKind::BITFIELD) {
            one = 1 + std::count_if(f.members.begin(), f.members.end(),
                                    [](const Field &m) { return m.kind == FieldKind::BITS; });
        } else if (f.kind == FieldKind::STRUCT) {
            // The count is kept per structure name, so a structure used in many places is walked
            // once. The recursion has no guard of its own and needs references without cycles.
            auto it = m_structNodes.find(f.typeName);
            if (it == m_structNodes.end()) {
                const StructDef *def = FindStruct(f.typeName);
                uint64_t inner = def != nullptr ? FieldsNodes(def->fields) : 0;
                it = m_structNodes.emplace(f.typeName, inner).first;
            }
            // An array adds one node, not one per element: an array of a structure with three
            // basic fields makes 1 + 1 + 3 = 5 nodes, whatever its length.
            one = 1 + (f.dims.empty() ? 0 : 1) + it->second;
        } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
            one = 1 + (f.dims.empty() ? 0 : 1) + FieldsNodes(f.members);
        } else if (f.kind != FieldKind::PAD) {
            one = 1;
        }
        // Capped one past the bound. If each structure uses the one below it twice, the count
        // doubles per level; the cap stops it from overflowing while it still reads as too large.
        nodes = std::min(nodes + one, MAX_DATABASE_NODES + 1);
    }
    return nodes;
}

// Runs once the references are known to be acyclic and shallow; each structure is counted once.
void MsgSchema::CheckExpandedSize() const
{
    // A structure counts once by itself and again inside each user. Take S with three basic fields
    // and a record with one field of type S: S adds 1 + 3 = 4 and the record 1 + 1 + 3 = 5, so the
    // total is 9.
    uint64_t total = 0;
    auto add = [&total](const std::string &what, const std::vector<Field> &fields, const MsgSchema &self) {
        uint64_t nodes = 1 + self.FieldsNodes(fields);
        if (nodes > MAX_TREE_NODES) {
            throw SchemaError(what + " expands to more than " + std::to_string(MAX_TREE_NODES) + " nodes (" +
                              std::to_string(MAX_TREE_NODES * 60 / 1000000) +
                              " MB); reused structures are stored once per use");
        }
        total += nodes;
        if (total > MAX_DATABASE_NODES) {
            throw SchemaError("the database expands to more than " + std::to_string(MAX_DATABASE_NODES) +
                              " nodes (" + std::to_string(MAX_DATABASE_NODES * 60 / 1000000) +
                              " MB); reused structures are stored once per use");
        }
    };
    for (const StructDef &s : m_structs) {
        add("structure \"" + s.name + "\"", s.fields, *this);
    }
    for (const RecordDef &r : m_records) {
        add("record " + KeyToText(r.key), RecordFields(r), *this);
    }
}

// Walks the references depth first. The stack holds the structures being entered, outermost first,
// so meeting a name that is already on it means a cycle such as A to B to A. Finished names return
// at once, which keeps shared structures from being walked again.
void MsgSchema::CheckStructRefs(const std::string &name, std::vector<std::string> &stack) const
{
    if (m_checked.count(name) != 0) {
        return;
    }
    if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
        throw SchemaError("structure \"" + name + "\" contains itself");
    }
    // Bounds the recursion itself, since the depth of a structure is known only after its fields
    // have been walked.
    if (stack.size() >= MAX_NESTING) {
        throw SchemaError("structure \"" + name + "\" is nested more than 64 deep");
    }

    const StructDef *def = FindStruct(name);
    if (def == nullptr) {
        throw SchemaError("unknown structure \"" + name + "\"");
    }
    stack.push_back(name);
    CheckFields(def->fields, false, "structure \"" + name + "\"", stack);
    stack.pop_back();
    // The stack sees only named structures on the current path. This depth also takes in inline
    // levels and structures that returned early because they were already checked, so the limit is
    // tested again.
    unsigned int depth = 1 + FieldsDepth(def->fields);
    if (depth > MAX_NESTING) {
        throw SchemaError("structure \"" + name + "\" is nested more than 64 deep");
    }
    // Both entries are made only after all checks have passed, so a name in m_checked also has a
    // depth.
    m_structDepth[name] = depth;
    m_checked[name] = true;
}

void MsgSchema::CheckField(const Field &f, const std::string &where, std::vector<std::string> &stack) const
{
    std::string at = where + ", field \"" + f.name + "\"";
    if (f.kind == FieldKind::STRUCT) {
        if (FindStruct(f.typeName) == nullptr) {
            throw SchemaError(at + ": unknown type \"" + f.typeName + "\"");
        }
        // Must come before the size calls further down, which need this structure to be known and
        // free of cycles.
        CheckStructRefs(f.typeName, stack);
    } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
        CheckFields(f.members, f.kind == FieldKind::INLINE_UNION, at, stack);
    } else if (f.kind == FieldKind::BITFIELD) {
        uint64_t used = 0;
        for (const Field &m : f.members) {
            // Padding among the members uses up bits too: members of 12 bits and 5 bits of padding
            // make 17, too many for a UINT16 unit.
            used += m.bits;
        }
        if (used > BasicSizeByCode(f.code) * 8ULL) {
            throw SchemaError(where + ": bit-field members need " + std::to_string(used) + " bits, the " +
                              BasicNameByCode(f.code) + " unit has " + std::to_string(BasicSizeByCode(f.code) * 8));
        }
    }
    // For basic fields this catches codes without a size of their own, and for structures those
    // that hold no bits.
    if (f.kind != FieldKind::PAD && f.kind != FieldKind::BITFIELD && ElementBits(f) == 0) {
        throw SchemaError(at + ": a field of size 0");
    }
    FieldBits(f); // bounds check
}

void MsgSchema::CheckFields(const std::vector<Field> &fields, bool isUnion, const std::string &where,
                            std::vector<std::string> &stack) const
{
    std::vector<const Field *> scope;
    CollectScopeNames(fields, scope);
    std::set<std::string> seen;
    for (const Field *f : scope) {
        // Names are compared across the whole scope, so a bit member may not repeat the name of an
        // ordinary field beside its unit.
        if (!seen.insert(f->name).second) {
            throw SchemaError(where + ": field name \"" + f->name + "\" used twice");
        }
    }
    for (const Field &f : fields) {
        if (isUnion && f.kind == FieldKind::PAD) {
            throw SchemaError(where + ": padding inside a union");
        }
        CheckField(f, where, stack);
        if (f.ctrl.empty()) {
            continue;
        }
        std::string at = where + ", field \"" + f.name + "\"";
        if (f.dims.empty()) {
            throw SchemaError(at + ": \"ctrl\" on a field that is not an array");
        }
        if (f.kind == FieldKind::BASIC && f.code == CODE_CHAR) {
            throw SchemaError(at + ": \"ctrl\" on a char array (it always renders as one string)");
        }
        // The scope covers the whole list, so the control field may stand after the array or be a
        // bit member, but it cannot sit inside a nested structure.
        auto it = std::find_if(scope.begin(), scope.end(), [&f](const Field *s) { return s->name == f.ctrl; });
        // Compared by address, so an array cannot serve as its own control field.
        if (it == scope.end() || *it == &f) {
            throw SchemaError(at + ": control field \"" + f.ctrl + "\" is not another field of the same structure");
        }
        const Field &c = **it;
        // Codes 1 to 8 are INT8 to UINT64, which leaves out char, boolean and pointers. A bit
        // member of any width will do.
        bool isCount = (c.kind == FieldKind::BITS) ||
                       (c.kind == FieldKind::BASIC && c.dims.empty() && c.code >= 1 && c.code <= 8);
        if (!isCount) {
            throw SchemaError(at + ": control field \"" + f.ctrl + "\" must be a single integer field");
        }
    }
    // Fields that fit one by one can still be too large together. The result is dropped, as the
    // call is made for its exception.
    FieldsBits(fields, isUnion);
}

// Adds clashes to out instead of throwing, so a schema that has them can still be built. The
// filter is handed down: a field that sets its own uses that for itself and for what it contains,
// and the others take the one from outside.
void MsgSchema::CheckKeyClashes(const std::vector<Field> &fields, uint32_t filter, const std::string &where,
                                std::vector<std::string> &out) const
{
    // A new map for each call, because keys clash only within the same level.
    std::map<std::string, std::string> keys; // printed key -> field name
    auto add = [&](const std::string &key, const std::string &name) {
        auto it = keys.find(key);
        if (it != keys.end()) {
            out.push_back(where + ": fields \"" + it->second + "\" and \"" + name + "\" both render as key \"" + key +
                          "\"");
        } else {
            keys[key] = name;
        }
    };
    for (const Field &f : fields) {
        uint32_t own = f.filter != FILTER_INHERIT ? f.filter : filter;
        if (f.kind == FieldKind::BITFIELD) {
            for (const Field &m : f.members) {
                if (m.kind == FieldKind::BITS) {
                    add(m.name, m.name);
                }
            }
            continue;
        }
        if (f.kind == FieldKind::PAD) {
            continue;
        }
        bool structure = f.kind == FieldKind::STRUCT || f.kind == FieldKind::INLINE_STRUCT;
        std::string key = f.name;
        // Under filter 1 a structure without an alias is keyed by its type and not by its field
        // name. Fields "pos" and "vel" of one type "Vec" both give the key "Vec" and so a warning.
        // Unions keep their field name.
        if (own == 1 && !f.alias && structure) {
            key = f.kind == FieldKind::STRUCT ? f.typeName : "IN_LINE_STRUCT";
        }
        add(key, f.name);
        if (f.kind == FieldKind::STRUCT) {
            // The lookup is dereferenced directly, so the references must have passed Validate
            // before Warnings is called.
            CheckKeyClashes(FindStruct(f.typeName)->fields, own, where + "." + f.name, out);
        } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
            CheckKeyClashes(f.members, own, where + "." + f.name, out);
        }
    }
}

std::vector<std::string> MsgSchema::Warnings() const
{
    std::vector<std::string> out;
    for (const RecordDef &r : m_records) {
        CheckKeyClashes(RecordFields(r), r.filter, "record " + KeyToText(r.key), out);
    }
    return out;
}

void MsgSchema::Validate() const
{
    std::set<std::string> names;
    for (const StructDef &s : m_structs) {
        if (!names.insert(s.name).second) {
            throw SchemaError("structure \"" + s.name + "\" defined twice");
        }
        uint32_t code;
        // A type name has to point to one thing, so structures may not take a basic name or one of
        // the two inline markers.
        if (BasicCodeByName(s.name, code) || s.name == "IN_LINE_STRUCT" || s.name == "IN_LINE_UNION") {
            throw SchemaError("structure \"" + s.name + "\" takes the name of a basic type");
        }
        std::vector<std::string> stack;
        CheckStructRefs(s.name, stack);
        if (FieldsBits(s.fields, false) == 0) {
            throw SchemaError("structure \"" + s.name + "\" is empty");
        }
    }
    std::set<uint64_t> keys;
    for (const RecordDef &r : m_records) {
        std::string where = "record " + KeyToText(r.key);
        // Each key can stand for one record only, since FindRecord returns the first match and
        // would hide a second.
        if (!keys.insert(r.key).second) {
            throw SchemaError(where + ": key used twice");
        }
        if (!r.typeName.empty() && FindStruct(r.typeName) == nullptr) {
            throw SchemaError(where + ": unknown structure \"" + r.typeName + "\"");
        }
        // The set of names is complete by now, so the order of definitions does not matter. A
        // record that names a type is exempt, as it goes by the name of the structure.
        if (r.typeName.empty() && names.count(r.name) != 0) {
            throw SchemaError(where + ": record name \"" + r.name + "\" is also a structure; use \"type\"");
        }
        std::vector<std::string> stack;
        CheckFields(RecordFields(r), false, where, stack);
        // The 1 is the record's own level, counted the same way as in CheckStructRefs.
        if (1 + FieldsDepth(RecordFields(r)) > MAX_NESTING) {
            throw SchemaError(where + ": structures nested more than 64 deep");
        }
        // Only records must end on a byte: 8 bits of data and 4 of padding make 12, and 12 % 8 = 4
        // is refused. A structure may end inside a byte if the record around it evens that out.
        if (FieldsBits(RecordFields(r), false) % 8 != 0) {
            throw SchemaError(where + ": size is not a whole number of bytes");
        }
    }
    // Comes last, because counting nodes follows references without looking for cycles or unknown
    // names.
    CheckExpandedSize();
}

} // namespace KivDbGen
