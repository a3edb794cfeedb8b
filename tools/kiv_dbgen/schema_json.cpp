/* The schema document: parsing with checks of every member, and the canonical form. */
#include "tools/kiv_dbgen/msg_schema.h"

#include <set>
#include <nlohmann/json.hpp>

namespace KivDbGen {
namespace {

// Converts between the JSON schema document and the StructDef and RecordDef lists of MsgSchema.
// Load parses structures first and records second, descending through ParseFields and ParseField,
// and checks form and ranges as it goes; Validate runs last, over the complete lists. ToJson walks
// the same lists back into a document that leaves out default values. The parsing and writing
// halves mirror each other, so a member added to one needs its counterpart in the other. Parse
// failures throw SchemaError with the path of the bad item.
constexpr size_t MAX_DIMS = 3;

using Json = nlohmann::json;

// Rejecting unknown members turns a misspelt optional one, such as "filtr", into an error instead
// of a silent default. "comment" is allowed in whichever object is checked here, but it is not
// stored, so ToJson does not bring it back.
void CheckKeys(const Json &obj, const std::set<std::string> &allowed, const std::string &where)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() != "comment" && allowed.count(it.key()) == 0) {
            throw SchemaError(where + ": unknown member \"" + it.key() + "\"");
        }
    }
}

// Returns a reference into obj, so the result lives no longer than the document.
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
    // Both JSON integer forms are accepted, since a document built in code may hold 5 as a signed
    // number. Fractions are refused even when whole: 1.0 is a float and throws, as does -1.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
        throw SchemaError(what + " must be a non-negative integer");
    }
    uint64_t value = v.get<uint64_t>();
    if (value > maxValue) {
        throw SchemaError(what + " is larger than " + std::to_string(maxValue));
    }
    return value;
}

// A missing member means false, which is why the writer emits flags only when they are true.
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
    // An explicit 255 equals FILTER_INHERIT, so it means the same as leaving the member out, and
    // ToJson omits it.
    return static_cast<uint32_t>(GetUnsigned(*it, 0xFF, where + ": \"filter\""));
}

// Names are written into the rendered text unescaped, so nothing that needs escaping may pass.
void CheckName(const std::string &name, const std::string &where)
{
    if (name.empty()) {
        throw SchemaError(where + ": empty name");
    }
    // The loop variable must be unsigned: with a signed char, the bytes of non-ASCII UTF-8 text
    // would be negative, compare below 0x20 and be refused.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            throw SchemaError(where + ": name \"" + name + "\" holds a character that needs escaping");
        }
    }
}

uint64_t ParseKey(const Json &v, const std::string &where)
{
    // Text keys allow hex notation, which JSON numbers lack; plain JSON integers are taken too.
    uint64_t key = v.is_string() ? ParseKeyText(v.get<std::string>(), where) : GetUnsigned(v, UINT64_MAX, where + ": \"key\"");
    if (key == 0) {
        throw SchemaError(where + ": key 0 can never be looked up");
    }
    return key;
}

// Declared ahead because ParseField and ParseFields call each other for structures and unions
// given in place.
std::vector<Field> ParseFields(const Json &list, const std::string &where, unsigned int depth);

std::vector<uint32_t> ParseDims(const Json &obj, const std::string &where)
{
    std::vector<uint32_t> dims;
    auto it = obj.find("dims");
    if (it == obj.end()) {
        // No "dims" yields an empty list, meaning a single value. That differs from [1], an array
        // of one element, whose value the packer expects as a list.
        return dims;
    }
    if (!it->is_array() || it->empty() || it->size() > MAX_DIMS) {
        throw SchemaError(where + ": \"dims\" must be a list of 1 to 3 sizes");
    }
    for (const Json &d : *it) {
        // Bounds each size on its own; the element count, the product of the sizes, is not
        // computed here.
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
        // Inside a storage unit a pad is counted in bits, whereas ParseField reads "pad" in bytes.
        // Both end up as bits in the field.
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
    // The member takes its unit's type unless "type" replaces it. The type decides whether the
    // value is signed; the width comes from "bits" alone.
    f.code = unitCode;
    if (obj.contains("type")) {
        std::string type = GetString(obj, "type", where);
        // The lookup must run first, since it fills in the code that the second test compares.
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
        // The unit's code is passed down as the default type of its members, so it has to be
        // resolved before this loop. Whether the member sizes fit the unit is not tested here.
        f.members.push_back(ParseBitMember(members[i], f.code, at));
    }
    return f;
}

Field ParseField(const Json &obj, const std::string &where, unsigned int depth)
{
    if (!obj.is_object()) {
        throw SchemaError(where + ": a field must be an object");
    }
    // The unnamed forms are recognised first, and each has its own list of allowed members. A
    // storage unit with a "name" or a "pad" is therefore refused by CheckKeys in ParseBitfield.
    if (obj.contains("bitfield")) {
        return ParseBitfield(obj, where);
    }
    Field f;
    if (obj.contains("pad")) {
        CheckKeys(obj, {"pad"}, where);
        f.kind = FieldKind::PAD;
        // The limit is applied to bytes before the multiplication, so the largest pad, 65536
        // bytes, becomes 524288 bits and fits in 32 bits.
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
    // Counts the forms present; none, or two at once such as "type" with "union", are both
    // refused.
    int forms = static_cast<int>(obj.contains("type")) + static_cast<int>(obj.contains("struct")) +
                static_cast<int>(obj.contains("union"));
    if (forms != 1) {
        throw SchemaError(at + ": give exactly one of \"type\", \"struct\" or \"union\"");
    }
    if (obj.contains("type")) {
        std::string type = GetString(obj, "type", at);
        // Basic type names take precedence over structure names. Any other name is taken as a
        // structure without looking it up, because that structure may be defined later in the
        // document; references are checked by Validate once everything is loaded.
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
        // Only structures and unions given in place add to the depth; a reference to a named
        // structure does not recurse here.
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
    // Stops the recursion before it can exhaust the stack. The outermost list has depth 0, so a
    // list at depth 64 is still read and one at 65 throws.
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

// Declared ahead because FieldsToJson and FieldToJson call each other for nested members.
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
            // Undoes the scaling done when parsing: 32 bits are written as a pad of 4 bytes. Pads
            // inside a storage unit are written in bits, without the division.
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
                    // Written only when it differs from the unit's type, since parsing fills in
                    // the unit's type when it is absent.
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
    // What remains are the named kinds. Members are added in a fixed order, which ordered_json
    // keeps, so equal schemas give equal text.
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

void MsgSchema::Load(const nlohmann::json &doc)
{
    // Old contents and cached layout go before anything is parsed, so a failed load does not bring
    // the previous schema back.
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
    // "records" must be present, while "structs" may be missing.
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
        // "type" must differ in presence from both "name" and "fields", leaving two valid shapes:
        // "type" alone, or the other two together. "name" alone fails the second comparison, as
        // neither "type" nor "fields" is there.
        if (obj.contains("type") == obj.contains("name") || obj.contains("type") == obj.contains("fields")) {
            throw SchemaError(where + ": give either \"name\" and \"fields\", or \"type\"");
        }
        if (obj.contains("type")) {
            def.typeName = GetString(obj, "type", where);
        } else {
            def.name = GetString(obj, "name", where);
            CheckName(def.name, where);
            // Indexing a const JSON object requires the key to exist; the shape check above
            // guarantees "fields" here.
            def.fields = ParseFields(obj["fields"], where, 0);
        }
        def.cache = GetBool(obj, "cache", where);
        def.filter = GetFilter(obj, where);
        m_records.push_back(std::move(def));
    }
    // Runs after both lists are complete, because a field may refer to a structure defined further
    // down.
    Validate();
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
        // An empty typeName marks a record that carries its own fields. The same test below
        // decides whether "fields" is written, so the output keeps to one of the two shapes Load
        // accepts.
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
