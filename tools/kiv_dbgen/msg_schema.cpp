/* Schema document parsing, checks and packed layout. */
#include "tools/kiv_dbgen/msg_schema.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace KivDbGen {
namespace {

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
constexpr uint32_t BASIC_TABLE_SIZE = sizeof(BASIC_TYPES) / sizeof(BASIC_TYPES[0]);
// A record bigger than a client message could never be delivered.
constexpr uint64_t MAX_RECORD_BITS = 65536ULL * 8;
constexpr size_t MAX_DIMS = 3;
// No record layout nests this deep; the bound keeps every recursive walk of the schema shallow.
constexpr size_t MAX_NESTING = 64;

using Json = nlohmann::json;

void CheckKeys(const Json &obj, const std::set<std::string> &allowed, const std::string &where)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() != "comment" && allowed.count(it.key()) == 0) {
            throw SchemaError(where + ": unknown member \"" + it.key() + "\"");
        }
    }
}

const Json &Member(const Json &obj, const char *key, const std::string &where)
{
    auto it = obj.find(key);
    if (it == obj.end()) {
        throw SchemaError(where + ": missing \"" + key + "\"");
    }
    return *it;
}

std::string GetString(const Json &obj, const char *key, const std::string &where)
{
    const Json &v = Member(obj, key, where);
    if (!v.is_string()) {
        throw SchemaError(where + ": \"" + key + "\" must be a string");
    }
    return v.get<std::string>();
}

uint64_t GetUnsigned(const Json &v, uint64_t maxValue, const std::string &what)
{
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
        throw SchemaError(what + " must be a non-negative integer");
    }
    uint64_t value = v.get<uint64_t>();
    if (value > maxValue) {
        throw SchemaError(what + " is larger than " + std::to_string(maxValue));
    }
    return value;
}

bool GetBool(const Json &obj, const char *key, const std::string &where)
{
    auto it = obj.find(key);
    if (it == obj.end()) {
        return false;
    }
    if (!it->is_boolean()) {
        throw SchemaError(where + ": \"" + key + "\" must be true or false");
    }
    return it->get<bool>();
}

uint32_t GetFilter(const Json &obj, const std::string &where)
{
    auto it = obj.find("filter");
    if (it == obj.end()) {
        return FILTER_INHERIT;
    }
    return static_cast<uint32_t>(GetUnsigned(*it, 0xFF, where + ": \"filter\""));
}

// Names are written into the rendered text unescaped, so nothing that needs escaping may pass.
void CheckName(const std::string &name, const std::string &where)
{
    if (name.empty()) {
        throw SchemaError(where + ": empty name");
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            throw SchemaError(where + ": name \"" + name + "\" holds a character that needs escaping");
        }
    }
}

uint64_t ParseKey(const Json &v, const std::string &where)
{
    uint64_t key = v.is_string() ? ParseKeyText(v.get<std::string>(), where) : GetUnsigned(v, UINT64_MAX, where + ": \"key\"");
    if (key == 0) {
        throw SchemaError(where + ": key 0 can never be looked up");
    }
    return key;
}

std::vector<Field> ParseFields(const Json &list, const std::string &where, unsigned int depth);

std::vector<uint32_t> ParseDims(const Json &obj, const std::string &where)
{
    std::vector<uint32_t> dims;
    auto it = obj.find("dims");
    if (it == obj.end()) {
        return dims;
    }
    if (!it->is_array() || it->empty() || it->size() > MAX_DIMS) {
        throw SchemaError(where + ": \"dims\" must be a list of 1 to 3 sizes");
    }
    for (const Json &d : *it) {
        uint64_t n = GetUnsigned(d, UINT32_MAX, where + ": a dimension");
        if (n == 0) {
            throw SchemaError(where + ": a dimension of 0");
        }
        dims.push_back(static_cast<uint32_t>(n));
    }
    return dims;
}

Field ParseBitMember(const Json &obj, uint32_t unitCode, const std::string &where)
{
    Field f;
    if (obj.contains("pad")) {
        CheckKeys(obj, {"pad"}, where);
        f.kind = FieldKind::PAD;
        f.bits = static_cast<uint32_t>(GetUnsigned(obj["pad"], 64, where + ": \"pad\""));
        if (f.bits == 0) {
            throw SchemaError(where + ": \"pad\" of 0 bits");
        }
        return f;
    }
    CheckKeys(obj, {"name", "bits", "type", "filter", "alias"}, where);
    f.kind = FieldKind::BITS;
    f.name = GetString(obj, "name", where);
    CheckName(f.name, where);
    f.bits = static_cast<uint32_t>(GetUnsigned(Member(obj, "bits", where), 64, where + ": \"bits\""));
    if (f.bits == 0) {
        throw SchemaError(where + ": \"bits\" of 0");
    }
    f.code = unitCode;
    if (obj.contains("type")) {
        std::string type = GetString(obj, "type", where);
        if (!BasicCodeByName(type, f.code) || f.code > 9) {
            throw SchemaError(where + ": bit-field member type \"" + type + "\" is not an integer type");
        }
    }
    f.filter = GetFilter(obj, where);
    f.alias = GetBool(obj, "alias", where);
    return f;
}

Field ParseBitfield(const Json &obj, const std::string &where)
{
    CheckKeys(obj, {"bitfield", "members", "filter"}, where);
    Field f;
    f.kind = FieldKind::BITFIELD;
    std::string type = GetString(obj, "bitfield", where);
    if (!BasicCodeByName(type, f.code) || f.code < 1 || f.code > 8) {
        throw SchemaError(where + ": storage unit type \"" + type + "\" must be one of INT8 to UINT64");
    }
    f.filter = GetFilter(obj, where);
    const Json &members = Member(obj, "members", where);
    if (!members.is_array() || members.empty()) {
        throw SchemaError(where + ": \"members\" must be a non-empty list");
    }
    for (size_t i = 0; i < members.size(); ++i) {
        std::string at = where + ".members[" + std::to_string(i) + "]";
        if (!members[i].is_object()) {
            throw SchemaError(at + ": a member must be an object");
        }
        f.members.push_back(ParseBitMember(members[i], f.code, at));
    }
    return f;
}

Field ParseField(const Json &obj, const std::string &where, unsigned int depth)
{
    if (!obj.is_object()) {
        throw SchemaError(where + ": a field must be an object");
    }
    if (obj.contains("bitfield")) {
        return ParseBitfield(obj, where);
    }
    Field f;
    if (obj.contains("pad")) {
        CheckKeys(obj, {"pad"}, where);
        f.kind = FieldKind::PAD;
        f.bits = static_cast<uint32_t>(GetUnsigned(obj["pad"], MAX_RECORD_BITS / 8, where + ": \"pad\"") * 8);
        if (f.bits == 0) {
            throw SchemaError(where + ": \"pad\" of 0 bytes");
        }
        return f;
    }
    CheckKeys(obj, {"name", "type", "struct", "union", "dims", "ctrl", "filter", "alias"}, where);
    f.name = GetString(obj, "name", where);
    CheckName(f.name, where);
    std::string at = where + " (" + f.name + ")";
    int forms = static_cast<int>(obj.contains("type")) + static_cast<int>(obj.contains("struct")) +
                static_cast<int>(obj.contains("union"));
    if (forms != 1) {
        throw SchemaError(at + ": give exactly one of \"type\", \"struct\" or \"union\"");
    }
    if (obj.contains("type")) {
        std::string type = GetString(obj, "type", at);
        if (BasicCodeByName(type, f.code)) {
            f.kind = FieldKind::BASIC;
        } else {
            f.kind = FieldKind::STRUCT;
            f.typeName = type;
            f.code = 0;
        }
    } else {
        bool isUnion = obj.contains("union");
        f.kind = isUnion ? FieldKind::INLINE_UNION : FieldKind::INLINE_STRUCT;
        f.code = isUnion ? CODE_INLINE_UNION : CODE_INLINE_STRUCT;
        f.members = ParseFields(obj[isUnion ? "union" : "struct"], at, depth + 1);
    }
    f.dims = ParseDims(obj, at);
    if (obj.contains("ctrl")) {
        f.ctrl = GetString(obj, "ctrl", at);
    }
    f.filter = GetFilter(obj, at);
    f.alias = GetBool(obj, "alias", at);
    return f;
}

std::vector<Field> ParseFields(const Json &list, const std::string &where, unsigned int depth)
{
    if (depth > MAX_NESTING) {
        throw SchemaError(where + ": structures nested more than 64 deep");
    }
    if (!list.is_array()) {
        throw SchemaError(where + ": fields must be a list");
    }
    std::vector<Field> fields;
    for (size_t i = 0; i < list.size(); ++i) {
        fields.push_back(ParseField(list[i], where + ".fields[" + std::to_string(i) + "]", depth));
    }
    return fields;
}

void FieldToJson(const Field &f, nlohmann::ordered_json &out);

nlohmann::ordered_json FieldsToJson(const std::vector<Field> &fields)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Field &f : fields) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        FieldToJson(f, item);
        list.push_back(item);
    }
    return list;
}

void FieldToJson(const Field &f, nlohmann::ordered_json &out)
{
    switch (f.kind) {
        case FieldKind::PAD:
            out["pad"] = f.bits / 8;
            return;
        case FieldKind::BITFIELD: {
            out["bitfield"] = BasicNameByCode(f.code);
            nlohmann::ordered_json members = nlohmann::ordered_json::array();
            for (const Field &m : f.members) {
                nlohmann::ordered_json item = nlohmann::ordered_json::object();
                if (m.kind == FieldKind::PAD) {
                    item["pad"] = m.bits;
                } else {
                    item["name"] = m.name;
                    item["bits"] = m.bits;
                    if (m.code != f.code) {
                        item["type"] = BasicNameByCode(m.code);
                    }
                    if (m.filter != FILTER_INHERIT) {
                        item["filter"] = m.filter;
                    }
                    if (m.alias) {
                        item["alias"] = true;
                    }
                }
                members.push_back(item);
            }
            if (f.filter != FILTER_INHERIT) {
                out["filter"] = f.filter;
            }
            out["members"] = members;
            return;
        }
        default:
            break;
    }
    out["name"] = f.name;
    if (f.kind == FieldKind::BASIC) {
        out["type"] = BasicNameByCode(f.code);
    } else if (f.kind == FieldKind::STRUCT) {
        out["type"] = f.typeName;
    } else {
        out[f.kind == FieldKind::INLINE_UNION ? "union" : "struct"] = FieldsToJson(f.members);
    }
    if (!f.dims.empty()) {
        out["dims"] = f.dims;
    }
    if (!f.ctrl.empty()) {
        out["ctrl"] = f.ctrl;
    }
    if (f.filter != FILTER_INHERIT) {
        out["filter"] = f.filter;
    }
    if (f.alias) {
        out["alias"] = true;
    }
}

} // namespace

uint64_t ParseKeyText(const std::string &text, const std::string &where)
{
    if (text.empty()) {
        throw SchemaError(where + ": empty key");
    }
    size_t pos = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        pos = 2;
        base = 16;
    }
    uint64_t value = 0;
    for (size_t i = pos; i < text.size(); ++i) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            throw SchemaError(where + ": key \"" + text + "\" is not a number");
        }
        if (value > (UINT64_MAX - digit) / static_cast<uint64_t>(base)) {
            throw SchemaError(where + ": key \"" + text + "\" does not fit in 64 bits");
        }
        value = value * static_cast<uint64_t>(base) + digit;
    }
    return value;
}

bool BasicCodeByName(const std::string &name, uint32_t &code)
{
    for (uint32_t i = 0; i < BASIC_TABLE_SIZE; ++i) {
        if (BASIC_TYPES[i].name != nullptr && name == BASIC_TYPES[i].name) {
            code = i;
            return true;
        }
    }
    return false;
}

const char *BasicNameByCode(uint32_t code)
{
    return code < BASIC_TABLE_SIZE ? BASIC_TYPES[code].name : nullptr;
}

uint32_t BasicSizeByCode(uint32_t code)
{
    return code < BASIC_TABLE_SIZE ? BASIC_TYPES[code].size : 0;
}

bool IsIntegerCode(uint32_t code)
{
    return code <= 9 || code == 13 || code == 14;
}

std::string KeyToText(uint64_t key)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(key));
    return text;
}

uint64_t ElementCount(const std::vector<uint32_t> &dims)
{
    uint64_t n = 1;
    for (uint32_t d : dims) {
        n *= d;
        if (n > MAX_RECORD_BITS) {
            return MAX_RECORD_BITS + 1; // saturate: only ever compared against the record bound
        }
    }
    return n;
}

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

void MsgSchema::Load(const nlohmann::json &doc)
{
    m_structs.clear();
    m_records.clear();
    ForgetLayout();
    if (!doc.is_object()) {
        throw SchemaError("schema: the document must be an object");
    }
    CheckKeys(doc, {"structs", "records"}, "schema");
    if (doc.contains("structs")) {
        const Json &list = doc["structs"];
        if (!list.is_array()) {
            throw SchemaError("schema: \"structs\" must be a list");
        }
        for (size_t i = 0; i < list.size(); ++i) {
            std::string where = "structs[" + std::to_string(i) + "]";
            if (!list[i].is_object()) {
                throw SchemaError(where + ": a structure must be an object");
            }
            CheckKeys(list[i], {"name", "fields"}, where);
            StructDef def;
            def.name = GetString(list[i], "name", where);
            CheckName(def.name, where);
            def.fields = ParseFields(Member(list[i], "fields", where), where + " (" + def.name + ")", 0);
            m_structs.push_back(std::move(def));
        }
    }
    const Json &list = Member(doc, "records", "schema");
    if (!list.is_array()) {
        throw SchemaError("schema: \"records\" must be a list");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        std::string where = "records[" + std::to_string(i) + "]";
        const Json &obj = list[i];
        if (!obj.is_object()) {
            throw SchemaError(where + ": a record must be an object");
        }
        CheckKeys(obj, {"key", "name", "type", "fields", "cache", "filter"}, where);
        RecordDef def;
        def.key = ParseKey(Member(obj, "key", where), where);
        where += " (" + KeyToText(def.key) + ")";
        if (obj.contains("type") == obj.contains("name") || obj.contains("type") == obj.contains("fields")) {
            throw SchemaError(where + ": give either \"name\" and \"fields\", or \"type\"");
        }
        if (obj.contains("type")) {
            def.typeName = GetString(obj, "type", where);
        } else {
            def.name = GetString(obj, "name", where);
            CheckName(def.name, where);
            def.fields = ParseFields(obj["fields"], where, 0);
        }
        def.cache = GetBool(obj, "cache", where);
        def.filter = GetFilter(obj, where);
        m_records.push_back(std::move(def));
    }
    Validate();
}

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

const RecordDef *MsgSchema::FindRecordByName(const std::string &name) const
{
    for (const RecordDef &r : m_records) {
        if (RecordTypeName(r) == name) {
            return &r;
        }
    }
    return nullptr;
}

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
            return BasicSizeByCode(field.code) * 8;
        case FieldKind::BITS:
        case FieldKind::PAD:
            return field.bits;
    }
    return 0;
}

uint32_t MsgSchema::FieldBits(const Field &field) const
{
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
        bits = isUnion ? std::max(bits, one) : bits + one;
        if (bits > MAX_RECORD_BITS) {
            throw SchemaError("a structure is larger than 65536 bytes");
        }
    }
    return static_cast<uint32_t>(bits);
}

uint32_t MsgSchema::RecordBytes(const RecordDef &record) const
{
    return FieldsBits(RecordFields(record), false) / 8;
}

unsigned int MsgSchema::FieldsDepth(const std::vector<Field> &fields) const
{
    unsigned int depth = 0;
    for (const Field &f : fields) {
        unsigned int one = 0;
        if (f.kind == FieldKind::STRUCT) {
            auto it = m_structDepth.find(f.typeName);
            one = it != m_structDepth.end() ? it->second : 0;
        } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
            one = 1 + FieldsDepth(f.members);
        }
        depth = std::max(depth, one);
    }
    return depth;
}

void MsgSchema::CheckStructRefs(const std::string &name, std::vector<std::string> &stack) const
{
    if (m_checked.count(name) != 0) {
        return;
    }
    if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
        throw SchemaError("structure \"" + name + "\" contains itself");
    }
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
    unsigned int depth = 1 + FieldsDepth(def->fields);
    if (depth > MAX_NESTING) {
        throw SchemaError("structure \"" + name + "\" is nested more than 64 deep");
    }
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
        CheckStructRefs(f.typeName, stack);
    } else if (f.kind == FieldKind::INLINE_STRUCT || f.kind == FieldKind::INLINE_UNION) {
        CheckFields(f.members, f.kind == FieldKind::INLINE_UNION, at, stack);
    } else if (f.kind == FieldKind::BITFIELD) {
        uint64_t used = 0;
        for (const Field &m : f.members) {
            used += m.bits;
        }
        if (used > BasicSizeByCode(f.code) * 8ULL) {
            throw SchemaError(where + ": bit-field members need " + std::to_string(used) + " bits, the " +
                              BasicNameByCode(f.code) + " unit has " + std::to_string(BasicSizeByCode(f.code) * 8));
        }
    }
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
        auto it = std::find_if(scope.begin(), scope.end(), [&f](const Field *s) { return s->name == f.ctrl; });
        if (it == scope.end() || *it == &f) {
            throw SchemaError(at + ": control field \"" + f.ctrl + "\" is not another field of the same structure");
        }
        const Field &c = **it;
        bool isCount = (c.kind == FieldKind::BITS) ||
                       (c.kind == FieldKind::BASIC && c.dims.empty() && c.code >= 1 && c.code <= 8);
        if (!isCount) {
            throw SchemaError(at + ": control field \"" + f.ctrl + "\" must be a single integer field");
        }
    }
    FieldsBits(fields, isUnion);
}

void MsgSchema::CheckKeyClashes(const std::vector<Field> &fields, uint32_t filter, const std::string &where,
                                std::vector<std::string> &out) const
{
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
        if (own == 1 && !f.alias && structure) {
            key = f.kind == FieldKind::STRUCT ? f.typeName : "IN_LINE_STRUCT";
        }
        add(key, f.name);
        if (f.kind == FieldKind::STRUCT) {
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
        if (!keys.insert(r.key).second) {
            throw SchemaError(where + ": key used twice");
        }
        if (!r.typeName.empty() && FindStruct(r.typeName) == nullptr) {
            throw SchemaError(where + ": unknown structure \"" + r.typeName + "\"");
        }
        if (r.typeName.empty() && names.count(r.name) != 0) {
            throw SchemaError(where + ": record name \"" + r.name + "\" is also a structure; use \"type\"");
        }
        std::vector<std::string> stack;
        CheckFields(RecordFields(r), false, where, stack);
        if (1 + FieldsDepth(RecordFields(r)) > MAX_NESTING) {
            throw SchemaError(where + ": structures nested more than 64 deep");
        }
        if (FieldsBits(RecordFields(r), false) % 8 != 0) {
            throw SchemaError(where + ": size is not a whole number of bytes");
        }
    }
}

nlohmann::ordered_json MsgSchema::ToJson() const
{
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (!m_structs.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const StructDef &s : m_structs) {
            nlohmann::ordered_json item = nlohmann::ordered_json::object();
            item["name"] = s.name;
            item["fields"] = FieldsToJson(s.fields);
            list.push_back(item);
        }
        doc["structs"] = list;
    }
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const RecordDef &r : m_records) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["key"] = KeyToText(r.key);
        if (!r.typeName.empty()) {
            item["type"] = r.typeName;
        } else {
            item["name"] = r.name;
        }
        if (r.cache) {
            item["cache"] = true;
        }
        if (r.filter != FILTER_INHERIT) {
            item["filter"] = r.filter;
        }
        if (r.typeName.empty()) {
            item["fields"] = FieldsToJson(r.fields);
        }
        records.push_back(item);
    }
    doc["records"] = records;
    return doc;
}

} // namespace KivDbGen
