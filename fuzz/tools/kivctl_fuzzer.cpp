// kivctl's inputs: its arguments, parsed and checked as kivctl does before it connects, and the
// callback messages it prints. The first byte picks which; arguments are split at NUL bytes.
// Oracles: every callback line is one JSON object whose "msgLen" is the one given; the number
// grammar agrees with a reading of its own (decimal or 0x-hex, a leading zero still decimal).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "kivctl_commands.h"
#include "kivctl_message.h"
#include "tools/common/kiv_tool_parse.h"

namespace {
[[noreturn]] void Fail(const char *what, const std::string &text)
{
    fprintf(stderr, "kivctl oracle: %s: %.300s\n", what, text.c_str());
    abort();
}

// The grammar read independently: digits, or 0x / 0X and hex digits, at most max.
bool ReferenceNumber(const std::string &text, uint64_t max, uint64_t &value)
{
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t at = hex ? 2 : 0;
    if (text.size() == at) {
        return false;
    }
    unsigned __int128 v = 0;
    for (size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) {
            return false;
        }
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        if (v > max) {
            return false;
        }
    }
    value = static_cast<uint64_t>(v);
    return true;
}

void CheckNumbers(const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        for (uint64_t max : {static_cast<uint64_t>(UINT16_MAX), static_cast<uint64_t>(UINT32_MAX), UINT64_MAX}) {
            uint64_t got = 7;
            uint64_t want = 7;
            bool ok = KivToolParse::ParseNumber(arg, max, got);
            if (ok != ReferenceNumber(arg, max, want) || (ok && got != want)) {
                Fail("the number grammar disagrees with its description", arg);
            }
        }
    }
}

void ParseArguments(const std::vector<std::string> &args)
{
    CLI::App app {"kivctl"};
    app.require_subcommand(1);
    std::string socketPath;
    std::string maskText;
    std::string countText;
    double waitSeconds = 10;
    app.add_option("--socket", socketPath);
    app.add_option("--mask", maskText);
    app.add_option("--wait", waitSeconds);
    app.add_option("--count", countText);
    std::vector<std::unique_ptr<Kivctl::Command>> commands = Kivctl::MakeCommands();
    std::vector<CLI::App *> subs;
    for (auto &command : commands) {
        CLI::App *sub = app.add_subcommand(command->Name(), command->Help());
        sub->fallthrough();
        command->Setup(*sub);
        subs.push_back(sub);
    }
    std::vector<std::string> argv = args;
    std::reverse(argv.begin(), argv.end()); // CLI11 takes them last first
    try {
        app.parse(argv);
    } catch (const CLI::Error &) {
        return; // kivctl prints the parse error and ends
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        if (subs[i]->parsed()) {
            std::string error;
            (void)commands[i]->Check(error);
        }
    }
}

void CheckCallbackLine(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> pack(data, data + size);
    uint32_t msgLen = static_cast<uint32_t>(size * 7 + 3);
    std::string line = Kivctl::FormatCallbackLine(size % 2 == 0 ? "ctrl" : "data", pack, msgLen);
    if (line.find('\n') != std::string::npos) {
        Fail("a callback line holds a line break", line);
    }
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed["msgLen"] != msgLen) {
        Fail("a callback line is not the JSON object it should be", line);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 20) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        CheckCallbackLine(data + 1, size - 1);
        return 0;
    }
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 1; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    CheckNumbers(args);
    ParseArguments(args);
    return 0;
}
