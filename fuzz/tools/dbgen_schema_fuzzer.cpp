// The database builder's schema reader, then the database it builds and --dump of it.
// Oracles: a refusal says why; a schema read builds, and --dump gives back its canonical form
// whenever --dump can express the layout (it refuses the others, e.g. overlapping fields);
// every record packs to its size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_temp.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

namespace {
// Larger trees build correctly but slowly; the builder's own bound is tested elsewhere.
constexpr uint64_t MAX_FUZZ_NODES = 20000;
std::string g_db;

[[noreturn]] void Fail(const char *what, const std::string &text)
{
    fprintf(stderr, "schema oracle: %s: %.600s\n", what, text.c_str());
    abort();
}

uint64_t Nodes(const KivDbGen::MsgSchema &schema, const std::vector<KivDbGen::Field> &fields,
               std::map<std::string, uint64_t> &memo)
{
    uint64_t n = 0;
    for (const KivDbGen::Field &f : fields) {
        n += 1 + f.members.size();
        if (f.kind == KivDbGen::FieldKind::STRUCT) {
            auto it = memo.find(f.typeName);
            if (it == memo.end()) {
                const KivDbGen::StructDef *def = schema.FindStruct(f.typeName);
                it = memo.emplace(f.typeName, def != nullptr ? Nodes(schema, def->fields, memo) : 0).first;
            }
            n += it->second;
        } else if (!f.members.empty()) {
            n += Nodes(schema, f.members, memo);
        }
        n = std::min<uint64_t>(n, MAX_FUZZ_NODES + 1);
    }
    return n;
}

bool IsPad(const nlohmann::ordered_json &field)
{
    return field.is_object() && field.size() == 1 && field.contains("pad") && field["pad"].is_number_unsigned();
}

// A database keeps offsets, not pads: adjacent pads read back as one. The same layout, so both
// sides are compared with adjacent pads joined.
nlohmann::ordered_json JoinAdjacentPads(const nlohmann::ordered_json &j)
{
    if (j.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            out[it.key()] = JoinAdjacentPads(it.value());
        }
        return out;
    }
    if (!j.is_array()) {
        return j;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto &element : j) {
        if (IsPad(element) && !out.empty() && IsPad(out.back())) {
            out.back()["pad"] = out.back()["pad"].get<uint64_t>() + element["pad"].get<uint64_t>();
        } else {
            out.push_back(JoinAdjacentPads(element));
        }
    }
    return out;
}

uint64_t ExpandedNodes(const KivDbGen::MsgSchema &schema)
{
    std::map<std::string, uint64_t> memo;
    uint64_t total = 0;
    for (const auto &s : schema.Structs()) {
        total += Nodes(schema, s.fields, memo);
    }
    for (const auto &r : schema.Records()) {
        total += Nodes(schema, schema.RecordFields(r), memo);
    }
    return total;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_db = KivFuzz::TempDir("dbgen") + "/chr_msg.db";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    KivDbGen::MsgSchema schema;
    std::string error;
    if (!KivDbGen::LoadSchemaText(text, schema, error)) {
        if (error.empty()) {
            Fail("refused without a reason", text);
        }
        return 0;
    }
    (void)schema.Warnings();
    if (ExpandedNodes(schema) > MAX_FUZZ_NODES) {
        return 0;
    }
    if (!KivDbGen::WriteDatabase(schema, g_db, error)) {
        Fail("a schema that was read does not build", error);
    }
    nlohmann::ordered_json dumped;
    if (KivDbGen::DumpDatabase(g_db, dumped, error) &&
        JoinAdjacentPads(dumped) != JoinAdjacentPads(schema.ToJson())) {
        Fail("--dump differs from the canonical schema", dumped.dump() + " <> " + schema.ToJson().dump());
    }
    for (const auto &r : schema.Records()) {
        uint32_t bytes = 0;
        std::vector<uint8_t> packed;
        if (!KivDbGen::RecordSize(schema, r.key, bytes, error) ||
            !KivDbGen::PackRecord(schema, r.key, nlohmann::json::object(), packed, error) || packed.size() != bytes) {
            Fail("a record does not pack to its size", error);
        }
    }
    return 0;
}
