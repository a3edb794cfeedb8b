/* Packs field values into a record: little-endian values, bit-field members LSB first. */
#include "tools/kiv_dbgen/record_packer.h"

#include <set>
#include <nlohmann/json.hpp>

namespace KivDbGen {
namespace {

using Json = nlohmann::json;

// Turns a JSON object of field values into the bytes of one record. PackRecordBytes makes a zeroed
// buffer of the record's size, and a Packer walks the schema's fields beside the values, recursing
// from PackFields through PackValue and PackElement into nested structures. Offsets are absolute
// bit positions in that shared buffer, so nested calls write straight into place and nothing is
// copied back. Numbers pass through EncodeInteger for range checks and then PutBits. Errors carry
// a path built up in the where argument as the walk descends.
bool IsSignedCode(uint32_t code)
{
    return code == 0 || code == 1 || code == 3 || code == 5 || code == 7;
}

// Accepts JSON integers, booleans and number text ("0x1f", "-3").
void ReadNumber(const Json &v, bool &negative, uint64_t &magnitude, const std::string &where)
{
    negative = false;
    if (v.is_boolean()) {
        magnitude = v.get<bool>() ? 1 : 0;
        return;
    }
    if (v.is_number_unsigned()) {
        magnitude = v.get<uint64_t>();
        return;
    }
    if (v.is_number_integer()) {
        int64_t s = v.get<int64_t>();
        negative = s < 0;
        // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, does not
        // fit in int64_t.
        magnitude = negative ? (0 - static_cast<uint64_t>(s)) : static_cast<uint64_t>(s);
        return;
    }
    if (v.is_string()) {
        std::string text = v.get<std::string>();
        size_t pos = 0;
        if (!text.empty() && text[0] == '-') {
            negative = true;
            pos = 1;
        }
        int base = 10;
        // The prefix counts as hex only when a digit position follows, so "0x" alone is read as
        // decimal and fails at the 'x'. The sign comes before the prefix: "-0x10" is -16.
        if (text.size() > pos + 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
            base = 16;
            pos += 2;
        }
        // Catches the empty text and a lone "-", which the digit loop would otherwise accept as 0.
        if (pos >= text.size()) {
            throw SchemaError(where + ": \"" + text + "\" is not a number");
        }
        magnitude = 0;
        for (size_t i = pos; i < text.size(); ++i) {
            char c = text[i];
            int digit = (c >= '0' && c <= '9') ? c - '0'
                        : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (digit < 0) {
                throw SchemaError(where + ": \"" + text + "\" is not a number");
            }
            // Tests before multiplying, because the product itself could wrap. For
            // 18446744073709551616 the last step has magnitude 1844674407370955161 and digit 6;
            // the limit is 1844674407370955160, so it throws, while a last digit of 5 still
            // passes.
            if (magnitude > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
                throw SchemaError(where + ": \"" + text + "\" does not fit in 64 bits");
            }
            magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        }
        return;
    }
    throw SchemaError(where + ": a number is expected");
}

// The value as the field's bits (two's complement for negative values), range-checked.
uint64_t EncodeInteger(const Json &v, uint32_t bits, bool isSigned, const std::string &where)
{
    bool negative;
    uint64_t magnitude;
    ReadNumber(v, negative, magnitude, where);
    // A shift by 64 is undefined, so full-width fields take the constant instead.
    uint64_t mask = bits >= 64 ? UINT64_MAX : ((1ULL << bits) - 1);
    if (isSigned) {
        // For 8 bits the mask is 255, giving maxPos 127 and maxNeg 128, so -128 is accepted and
        // stored as 0x80. A signed field of 1 bit holds just 0 and -1.
        uint64_t maxPos = mask >> 1;
        uint64_t maxNeg = maxPos + 1;
        if ((!negative && magnitude > maxPos) || (negative && magnitude > maxNeg)) {
            throw SchemaError(where + ": value out of range for " + std::to_string(bits) + " signed bits");
        }
    } else if (negative || magnitude > mask) {
        throw SchemaError(where + ": value out of range for " + std::to_string(bits) + " unsigned bits");
    }
    uint64_t raw = negative ? (0 - magnitude) : magnitude;
    return raw & mask;
}

// Works bit by bit, so a value may start anywhere and cross bytes: 3 bits of value 5 at offset 5
// set bits 5 and 7 of the byte, 0xA0. Zero bits are cleared rather than skipped, which lets a
// later union member overwrite an earlier one. The caller must keep the range inside the buffer.
void PutBits(std::vector<uint8_t> &buf, uint32_t bitOffset, uint32_t bits, uint64_t value)
{
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t pos = bitOffset + i;
        uint8_t bit = static_cast<uint8_t>(1U << (pos % 8));
        if ((value >> i) & 1U) {
            buf[pos / 8] |= bit;
        } else {
            buf[pos / 8] &= static_cast<uint8_t>(~bit);
        }
    }
}

class Packer {
public:
    Packer(const MsgSchema &schema, std::vector<uint8_t> &buf) : m_schema(schema), m_buf(buf) {}
    void PackFields(const std::vector<Field> &fields, const Json &obj, uint32_t offset, bool isUnion,
                    const std::string &where);

private:
    void PackValue(const Field &f, const Json &v, uint32_t offset, const std::string &where);
    void PackElement(const Field &f, const Json &v, uint32_t offset, const std::string &where);
    void Flatten(const Json &v, std::vector<const Json *> &out, unsigned int depth, const std::string &where);

    const MsgSchema &m_schema;
    std::vector<uint8_t> &m_buf;
};

void Packer::PackFields(const std::vector<Field> &fields, const Json &obj, uint32_t offset, bool isUnion,
                        const std::string &where)
{
    // Null stands for an object with nothing given: its bytes keep what the buffer already holds.
    if (obj.is_null()) {
        return;
    }
    if (!obj.is_object()) {
        throw SchemaError(where + ": an object of field values is expected");
    }
    // Keys are checked against the schema before this object writes anything, so a misspelt field
    // is reported instead of being silently left at zero. Bit-field members are given directly in
    // the enclosing object, not under a key of their storage unit.
    std::vector<const Field *> scope;
    CollectScopeNames(fields, scope);
    std::set<std::string> known;
    for (const Field *f : scope) {
        known.insert(f->name);
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (known.count(it.key()) == 0) {
            throw SchemaError(where + ": no field \"" + it.key() + "\"");
        }
    }
    uint32_t pos = offset;
    for (const Field &f : fields) {
        if (f.kind == FieldKind::BITFIELD) {
            // Members are placed by a separate cursor that also steps over pads: sizes 3, pad 5
            // and 8 start at bits 0, 3 and 8 of the unit. The outer position then advances by the
            // field's own size from the schema.
            uint32_t bitPos = pos;
            for (const Field &m : f.members) {
                if (m.kind == FieldKind::BITS && obj.contains(m.name)) {
                    PutBits(m_buf, bitPos, m.bits,
                            EncodeInteger(obj[m.name], m.bits, IsSignedCode(m.code), where + "." + m.name));
                }
                bitPos += m.bits;
            }
        } else if (f.kind != FieldKind::PAD && obj.contains(f.name)) {
            PackValue(f, obj[f.name], pos, where + "." + f.name);
        }
        // Union members all start at the same offset. If several are given they are written in
        // schema order, and the later one wins where they overlap.
        if (!isUnion) {
            pos += m_schema.FieldBits(f);
        }
    }
}

void Packer::Flatten(const Json &v, std::vector<const Json *> &out, unsigned int depth, const std::string &where)
{
    if (!v.is_array()) {
        out.push_back(&v);
        return;
    }
    // Lists are entered at depths 0, 1 and 2, so [[[1]]] passes and a fourth level throws. The
    // collected pointers refer into the caller's JSON, which must outlive them.
    if (depth >= 3) {
        throw SchemaError(where + ": lists nested deeper than three dimensions");
    }
    for (const Json &item : v) {
        Flatten(item, out, depth + 1, where);
    }
}

void Packer::PackValue(const Field &f, const Json &v, uint32_t offset, const std::string &where)
{
    if (f.dims.empty()) {
        PackElement(f, v, offset, where);
        return;
    }
    uint64_t count = ElementCount(f.dims);
    uint32_t elementBits = m_schema.ElementBits(f);
    // Text for a char array is copied as raw bytes and may fill the array completely, with no
    // terminator added. "abc" in an array of 8 writes 3 bytes and leaves the other 5 untouched.
    // The offset must be a whole number of bytes here.
    if (f.kind == FieldKind::BASIC && f.code == CODE_CHAR && v.is_string()) {
        std::string text = v.get<std::string>();
        if (text.size() > count) {
            throw SchemaError(where + ": text of " + std::to_string(text.size()) + " bytes, room for " +
                              std::to_string(count));
        }
        for (size_t i = 0; i < text.size(); ++i) {
            m_buf[offset / 8 + i] = static_cast<uint8_t>(text[i]);
        }
        return;
    }
    if (!v.is_array()) {
        throw SchemaError(where + ": a list of elements is expected");
    }
    // Nested lists give the dimensions row by row; a flat list is taken in the same order.
    std::vector<const Json *> items;
    Flatten(v, items, 0, where);
    if (items.size() > count) {
        throw SchemaError(where + ": " + std::to_string(items.size()) + " elements, room for " + std::to_string(count));
    }
    // Fewer items than the array holds are allowed; the remaining elements are not written. With
    // 16-bit elements, item 3 lands 48 bits after the array's start.
    for (size_t i = 0; i < items.size(); ++i) {
        PackElement(f, *items[i], offset + static_cast<uint32_t>(i) * elementBits,
                    where + "[" + std::to_string(i) + "]");
    }
}

void Packer::PackElement(const Field &f, const Json &v, uint32_t offset, const std::string &where)
{
    switch (f.kind) {
        case FieldKind::BASIC: {
            uint32_t bits = BasicSizeByCode(f.code) * 8;
            PutBits(m_buf, offset, bits, EncodeInteger(v, bits, IsSignedCode(f.code), where));
            return;
        }
        case FieldKind::STRUCT:
            // The lookup result is used directly, so the structure name must already resolve;
            // Validate is what checks references.
            PackFields(m_schema.FindStruct(f.typeName)->fields, v, offset, false, where);
            return;
        case FieldKind::INLINE_STRUCT:
        case FieldKind::INLINE_UNION:
            PackFields(f.members, v, offset, f.kind == FieldKind::INLINE_UNION, where);
            return;
        // PackFields deals with storage units and pads itself, so neither is handed to this
        // method.
        default:
            throw SchemaError(where + ": cannot hold a value");
    }
}

} // namespace

std::vector<uint8_t> PackRecordBytes(const MsgSchema &schema, const RecordDef &record, const nlohmann::json &values)
{
    // The packer keeps a reference to this buffer and indexes it by schema offsets, so its size
    // must come from the same schema and record.
    std::vector<uint8_t> buf(schema.RecordBytes(record), 0);
    Packer packer(schema, buf);
    packer.PackFields(schema.RecordFields(record), values, 0, false, schema.RecordTypeName(record));
    return buf;
}

} // namespace KivDbGen
