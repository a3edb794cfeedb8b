/* kiv_dbgen: builds chr_msg.db from a message schema, prints a database back as schema, packs records. */
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/common/kiv_tool_cli.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

namespace {

// Command-line front end that turns the arguments into one action on a schema or a database. main
// fills an Options and hands it to Run, which picks the mode from the fields that are set. The
// dump modes read a database and need no schema; the others load the schema, print its warnings
// and then check, list, pack or write. Results go to stdout, warnings and errors to stderr.
struct Options {
    std::string schemaPath;
    std::string outPath;
    std::string dumpPath;
    std::string dumpRawPath;
    std::string packKey;
    // An empty object, so --pack without --values packs a record whose fields are all left out and
    // therefore zero.
    std::string values = "{}";
    bool check = false;
    bool list = false;
};

// "@FILE" reads the values from a file; anything else is the JSON text itself.
bool ReadValues(const std::string &arg, std::string &text, std::string &error)
{
    // The empty test must come first, since arg[0] is only meaningful for a non-empty argument.
    // Empty text is passed on and fails later as invalid JSON.
    if (arg.empty() || arg[0] != '@') {
        text = arg;
        return true;
    }
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) {
        error = "cannot read " + arg.substr(1);
        return false;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    text = buf.str();
    return true;
}

// Gives back the exit code as well as printing, so a caller can leave with a single return.
int Fail(const std::string &error)
{
    std::cerr << "kiv_dbgen: " << error << std::endl;
    return 1;
}

int RunDump(const Options &opt)
{
    nlohmann::ordered_json doc;
    std::string error;
    // Run has made sure that exactly one of the two paths is set, so this test settles both the
    // path and the reader.
    bool raw = !opt.dumpRawPath.empty();
    const std::string &path = raw ? opt.dumpRawPath : opt.dumpPath;
    if (!(raw ? KivDbGen::DumpDatabaseRaw(path, doc, error) : KivDbGen::DumpDatabase(path, doc, error))) {
        return Fail(path + ": " + error);
    }
    // Names from a foreign database may hold any bytes; print them, never throw on them.
    std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
    return 0;
}

int RunPack(const KivDbGen::MsgSchema &schema, const Options &opt)
{
    std::string error;
    uint64_t key = 0;
    std::string text;
    std::vector<uint8_t> bytes;
    // The steps run left to right and stop at the first failure, so error belongs to the step that
    // failed and a bad key is reported before a values file is opened.
    if (!KivDbGen::ParseKeyArg(opt.packKey, key, error) || !ReadValues(opt.values, text, error) ||
        !KivDbGen::PackRecordText(schema, key, text, bytes, error)) {
        return Fail(error);
    }
    std::cout << KivDbGen::BytesToHex(bytes) << std::endl;
    return 0;
}

int RunList(const KivDbGen::MsgSchema &schema)
{
    for (const KivDbGen::RecordDef &r : schema.Records()) {
        std::cout << KivDbGen::KeyToText(r.key) << " " << schema.RecordTypeName(r) << " "
                  << schema.RecordBytes(r) << std::endl;
    }
    return 0;
}

int Run(const Options &opt)
{
    // Tested before the schema path, because a dump has none and would be turned away by the next
    // check.
    if (!opt.dumpPath.empty() || !opt.dumpRawPath.empty()) {
        if (!opt.schemaPath.empty() || !opt.outPath.empty() || !opt.packKey.empty() || opt.check || opt.list ||
            (!opt.dumpPath.empty() && !opt.dumpRawPath.empty())) {
            return Fail("--dump and --dump-raw take a database and nothing else");
        }
        return RunDump(opt);
    }
    if (opt.schemaPath.empty()) {
        return Fail("give a schema file (or --dump DB); see --help");
    }
    // Each mode adds 0 or 1: -o together with --check gives 2 and a lone schema path gives 0, and
    // both are refused. The code below relies on the sum being 1.
    int modes = static_cast<int>(!opt.outPath.empty()) + static_cast<int>(!opt.packKey.empty()) +
                static_cast<int>(opt.check) + static_cast<int>(opt.list);
    if (modes != 1) {
        return Fail("give exactly one of -o OUT.db, --pack KEY, --check or --list");
    }
    KivDbGen::MsgSchema schema;
    std::string error;
    if (!KivDbGen::LoadSchemaFile(opt.schemaPath, schema, error)) {
        return Fail(error);
    }
    // Warnings change neither the flow nor the exit code, and on stderr they stay out of the
    // --list and --pack output.
    for (const std::string &warning : schema.Warnings()) {
        std::cerr << "kiv_dbgen: warning: " << warning << std::endl;
    }
    if (opt.check) {
        std::cout << opt.schemaPath << ": " << schema.Records().size() << " records, " << schema.Structs().size()
                  << " structures" << std::endl;
        return 0;
    }
    if (opt.list) {
        return RunList(schema);
    }
    if (!opt.packKey.empty()) {
        return RunPack(schema, opt);
    }
    // Only -o can be left here, since one mode was given and the other three have returned.
    if (!KivDbGen::WriteDatabase(schema, opt.outPath, error)) {
        return Fail(opt.outPath + ": " + error);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Run also makes calls that are not wrapped against exceptions, such as Warnings and
    // RecordBytes. Catching here turns a throw from them into a message and exit code 1.
    try {
        CLI::App app{"kiv_dbgen: build a message database (chr_msg.db) from a JSON message schema.\n"
                     "  kiv_dbgen SCHEMA.json -o OUT.db        build the database\n"
                     "  kiv_dbgen --dump DB                    print a database back as schema JSON\n"
                     "  kiv_dbgen --dump-raw DB                print its rows as stored (any layout)\n"
                     "  kiv_dbgen SCHEMA.json --pack KEY [--values JSON|@FILE]   print a record's bytes as hex\n"
                     "  kiv_dbgen SCHEMA.json --check | --list check a schema / list its records"};
        KivToolCli::Describe(app, "kiv_dbgen", "", "0 done\n1 bad arguments, a bad schema, or a database that cannot be "
                                                   "read or written");
        // The options are bound to these fields by reference and filled during Parse, so opt has
        // to be declared before that call and outlive it.
        Options opt;
        app.add_option("SCHEMA", opt.schemaPath, "message schema (JSON)")->type_name("");
        app.add_option("-o,--output", opt.outPath, "database file to write")->type_name("OUT.db");
        app.add_option("--dump", opt.dumpPath, "database to print as schema JSON")->type_name("DB");
        app.add_option("--dump-raw", opt.dumpRawPath, "database to print row by row, serial records decoded")
            ->type_name("DB");
        app.add_option("--pack", opt.packKey, "message key of the record to pack (0x... or decimal)")->type_name("KEY");
        app.add_option("--values", opt.values, "field values as JSON text, or @FILE")->type_name("JSON");
        app.add_flag("--check", opt.check, "check the schema only");
        app.add_flag("--list", opt.list, "list the records: key, type name, size in bytes");
        int parsed = KivToolCli::Parse(app, argc, argv);
        // Any other value is the exit code to leave with, and the options must not be used then.
        if (parsed != KivToolCli::PARSED) {
            return parsed;
        }
        return Run(opt);
    } catch (const std::exception &e) {
        return Fail(e.what());
    } catch (...) {
        return Fail("unexpected error");
    }
}
