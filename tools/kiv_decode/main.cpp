/* kiv_decode: renders raw CHR records as the service does, with a message database. */
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include <CLI/CLI.hpp>

#include "msgparser/ze_json_render_cache.h"
#include "tools/common/kiv_tool_cli.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_decode/decode_text.h"
#include "tools/kiv_decode/record_decoder.h"
#include "tools/kiv_decode/stream_pump.h"

namespace {

// Turns the command line into either one lookup for a key or a stream from stdin to stdout. After
// parsing, the database file is checked, then Run refuses option mixes before it creates the log
// collector that both modes pass to their decoder to explain failures. Results go to stdout, while
// errors go through Fail to stderr and give exit code 1.
constexpr size_t MAX_RECORD_FILE = 1024U * 1024U;

struct Options {
    std::string dbPath;
    std::string key;
    std::string hex;
    std::string file;
    // Kept apart from hex because an empty hex text is a valid empty record, which hex.empty()
    // could not tell from a missing option.
    bool hasHex = false;
    bool filter = false;
    bool cacheFlag = false;
    bool stream = false;
    bool verbose = false;
};

// Returns the exit code, so callers can report and leave in one statement.
int Fail(const std::string &error)
{
    std::cerr << "kiv_decode: " << error << std::endl;
    return 1;
}

bool ReadRecordFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &error)
{
    struct stat st;
    std::ifstream in(path, std::ios::binary);
    // Opening alone is not enough, as some platforms let a stream open a directory; only regular
    // files are accepted.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in) {
        error = "cannot read " + path;
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file of exactly 1048576 bytes still passes; one byte more is refused.
    if (bytes.size() > MAX_RECORD_FILE) {
        error = path + " is larger than 1 MiB";
        return false;
    }
    return true;
}

int RunStream(const Options &opt, KivDecode::LogCollector &log)
{
    ZeJsonRenderCache cache;
    // The decoder holds a reference to the cache, so the cache is declared first and destroyed
    // last.
    KivDecode::StreamDecoder decoder(cache, &log);
    std::string error;
    // Nothing is read from stdin unless the database opened. A bad line is answered in the output
    // and does not count as a failure here.
    if (!decoder.Open(opt.dbPath, error) || !KivDecode::PumpStream(0, 1, decoder, error)) {
        return Fail(error);
    }
    return 0;
}

int RunOne(const Options &opt, KivDecode::LogCollector &log)
{
    std::string error;
    uint64_t key = 0;
    if (!KivDbGen::ParseKeyArg(opt.key, key, error)) {
        return Fail(error);
    }
    KivDecode::RecordDecoder decoder(opt.dbPath, &log);
    // The filter and the cache flag belong to the record type, so both are answered before any
    // record bytes are read.
    if (opt.filter) {
        unsigned int filter = 0;
        if (!decoder.Filter(key, filter, error)) {
            return Fail(error);
        }
        std::cout << filter << std::endl;
        return 0;
    }
    if (opt.cacheFlag) {
        bool flag = false;
        if (!decoder.CacheFlag(key, flag, error)) {
            return Fail(error);
        }
        std::cout << (flag ? "true" : "false") << std::endl;
        return 0;
    }
    std::vector<uint8_t> bytes;
    // Run has made sure that exactly one source is given, so without --hex there is a file path.
    bool read = opt.hasHex ? KivDecode::ParseHex(opt.hex, bytes, error) : ReadRecordFile(opt.file, bytes, error);
    if (!read) {
        return Fail(error);
    }
    std::string text;
    KivDecode::RenderResult result = decoder.Render(key, bytes, text, error);
    if (result == KivDecode::RenderResult::FAILED) {
        return Fail(error);
    }
    // A record that is not uploaded prints nothing and still ends with 0; empty output is how a
    // caller recognises it.
    if (result == KivDecode::RenderResult::TEXT) {
        std::cout << text << std::endl;
    }
    return 0;
}

int Run(const Options &opt)
{
    // Counts the requested lookups: --hex 00 with --filter gives 2 and is refused, and an empty
    // --file value counts as not given.
    int lookups = static_cast<int>(opt.hasHex) + static_cast<int>(!opt.file.empty()) + static_cast<int>(opt.filter) +
                  static_cast<int>(opt.cacheFlag);
    if (opt.stream) {
        if (!opt.key.empty() || lookups != 0) {
            return Fail("--stream reads keys and records from stdin; give only --db");
        }
    } else if (opt.key.empty() || lookups != 1) {
        return Fail("give --key and exactly one of --hex, --file, --filter, --cache-flag (or --stream); see --help");
    }
    // The collector hooks the log on construction and the decoders keep a pointer to it, so it
    // must exist before them and outlive them.
    KivDecode::LogCollector log(opt.verbose);
    return opt.stream ? RunStream(opt, log) : RunOne(opt, log);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        CLI::App app{"kiv_decode: render raw CHR records as JSON text with a message database (chr_msg.db).\n"
                     "  kiv_decode --db DB --key KEY --hex HEX | --file PATH   print the record's JSON text\n"
                     "  kiv_decode --db DB --key KEY --filter | --cache-flag   print the record type's filter / cache flag\n"
                     "  kiv_decode --db DB --stream    JSON lines {\"key\":\"0x...\",\"hex\":\"...\"} on stdin,\n"
                     "                                 one JSON line per record on stdout\n"
                     "                                 (\"key\" may also be a JSON number)\n"
                     "A record that is not to be uploaded prints nothing ({\"key\":...,\"json\":null} in a stream)."};
        KivToolCli::Describe(app, "kiv_decode", "",
                             "0 done (also for a record that is not uploaded, and for a stream with bad lines)\n"
                             "1 bad arguments, an unreadable database or a record that cannot be rendered");
        // Parsing writes into opt through references held by the app and the --hex callback, so it
        // must stay in scope until Parse returns.
        Options opt;
        app.add_option("--db", opt.dbPath, "message database")->required()->type_name("DB");
        app.add_option("--key", opt.key, "message key, 0x... or decimal")->type_name("KEY");
        app.add_option("--hex", opt.hex, "record bytes as hex text")->type_name("HEX")->each([&opt](const std::string &) {
            opt.hasHex = true;
        });
        app.add_option("--file", opt.file, "file holding the record bytes")->type_name("PATH");
        app.add_flag("--filter", opt.filter, "print the filter of the record type");
        app.add_flag("--cache-flag", opt.cacheFlag, "print the cache flag of the record type");
        app.add_flag("--stream", opt.stream, "decode JSON lines from stdin");
        app.add_flag("-v,--verbose", opt.verbose, "echo the decoder's log to stderr");
        int parsed = KivToolCli::Parse(app, argc, argv);
        // Any other value is already the exit code, so the program ends with it.
        if (parsed != KivToolCli::PARSED) {
            return parsed;
        }
        // An empty path skips this early check and is caught by the decoder's own check when it
        // opens the database.
        if (!opt.dbPath.empty()) {
            std::string error;
            if (!KivDecode::CheckDatabase(opt.dbPath, error)) {
                return Fail(error);
            }
        }
        return Run(opt);
    } catch (const std::exception &e) {
        // Exceptions end as an ordinary error message and exit code 1 instead of terminating the
        // process.
        return Fail(e.what());
    } catch (...) {
        return Fail("unexpected error");
    }
}
