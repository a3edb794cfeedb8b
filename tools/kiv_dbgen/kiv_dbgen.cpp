/* The non-throwing face of kiv_dbgen_lib. */
#include "tools/common/kiv_tool_text.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

#include <fstream>
#include <new>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tools/kiv_dbgen/db_dumper.h"
#include "tools/kiv_dbgen/db_writer.h"
#include "tools/kiv_dbgen/record_packer.h"

namespace KivDbGen {
namespace {

// Turns exceptions from the schema, database and packing code into a bool and a line of text. Work
// that may throw runs as a lambda inside Guard, which stores the reason of a caught exception in
// error; ParseJsonText and FindRecordOrThrow are called only from such lambdas, so they can throw
// freely. Loading a file goes through the text loader, and building a database chains the load and
// the write.
template <typename Fn>
bool Guard(std::string &error, Fn fn)
{
    try {
        fn();
        return true;
    } catch (const SchemaError &e) {
        error = e.what();
    } catch (const nlohmann::json::exception &e) {
        // Handlers are tried in order, so this one has to stay ahead of std::exception, its base
        // class, or the prefix would be lost.
        error = std::string("bad JSON: ") + e.what();
    } catch (const std::bad_alloc &) {
        error = "out of memory";
    } catch (const std::exception &e) {
        error = e.what();
    }
    // Reached only after a handler has run. Success leaves error as it was, so callers must go by
    // the result and not by an empty string.
    return false;
}

nlohmann::json ParseJsonText(const std::string &text, const std::string &what)
{
    // The last argument turns parse exceptions off: bad text gives a discarded value instead, and
    // the message can then say which input was bad.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        throw SchemaError(what + " is not valid JSON");
    }
    return doc;
}

const RecordDef &FindRecordOrThrow(const MsgSchema &schema, uint64_t key)
{
    const RecordDef *record = schema.FindRecord(key);
    if (record == nullptr) {
        throw SchemaError("no record with key " + KeyToText(key) + " in the schema");
    }
    return *record;
}

} // namespace

bool LoadSchemaText(const std::string &text, MsgSchema &schema, std::string &error)
{
    return Guard(error, [&] { schema.Load(ParseJsonText(text, "the schema")); });
}

bool LoadSchemaFile(const std::string &path, MsgSchema &schema, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!LoadSchemaText(text.str(), schema, error)) {
        // The inner reason does not know the file, so the path goes in front, as in "a.json: the
        // schema is not valid JSON".
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool WriteDatabase(const MsgSchema &schema, const std::string &dbPath, std::string &error)
{
    return Guard(error, [&] { WriteDatabaseFile(schema, dbPath); });
}

bool BuildDatabase(const std::string &schemaPath, const std::string &dbPath, std::string &error)
{
    MsgSchema schema;
    // A failed load skips the write, so dbPath is left alone and error keeps the reason of the
    // load.
    return LoadSchemaFile(schemaPath, schema, error) && WriteDatabase(schema, dbPath, error);
}

bool DumpDatabase(const std::string &dbPath, nlohmann::ordered_json &schemaDoc, std::string &error)
{
    return Guard(error, [&] {
        MsgSchema schema;
        ReadDatabaseFile(dbPath, schema);
        // Assigned only after the read and the conversion have both worked, so a failed dump
        // leaves the caller's document unchanged.
        schemaDoc = schema.ToJson();
    });
}

bool DumpDatabaseRaw(const std::string &dbPath, nlohmann::ordered_json &rows, std::string &error)
{
    return Guard(error, [&] { ReadDatabaseRaw(dbPath, rows); });
}

bool PackRecord(const MsgSchema &schema, uint64_t key, const nlohmann::json &values, std::vector<uint8_t> &bytes,
                std::string &error)
{
    return Guard(error, [&] { bytes = PackRecordBytes(schema, FindRecordOrThrow(schema, key), values); });
}

bool PackRecordText(const MsgSchema &schema, uint64_t key, const std::string &valuesText,
                    std::vector<uint8_t> &bytes, std::string &error)
{
    return Guard(error, [&] {
        // The order in which arguments are evaluated is not fixed, so with an unknown key and bad
        // JSON together either reason may be reported.
        bytes = PackRecordBytes(schema, FindRecordOrThrow(schema, key), ParseJsonText(valuesText, "the values"));
    });
}

bool RecordSize(const MsgSchema &schema, uint64_t key, uint32_t &bytes, std::string &error)
{
    return Guard(error, [&] { bytes = schema.RecordBytes(FindRecordOrThrow(schema, key)); });
}

bool ParseKeyArg(const std::string &text, uint64_t &key, std::string &error)
{
    return Guard(error, [&] { key = ParseKeyText(text, "message key"); });
}

std::string BytesToHex(const std::vector<uint8_t> &bytes)
{
    return KivToolText::ToHex(bytes.data(), bytes.size());
}

} // namespace KivDbGen
