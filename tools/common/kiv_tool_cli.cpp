/*
 * Gives a command-line program its help text, version flag and uniform error messages on top of
 * CLI11. Describe prepares the app before its options are added, and Parse then turns the
 * library's exceptions into exit codes. When parsing fails, Parse walks argv again through
 * FindUnknownOption, so that an unknown option is named ahead of whatever the library complained
 * about.
 */
#include "tools/common/kiv_tool_cli.h"

#include <cctype>
#include <iostream>

namespace KivToolCli {

const char VERSION[] = KIV_TOOLS_VERSION;

namespace {
// "-1", "-0.5": values, not options.
bool LooksNumeric(const std::string &text)
{
    // The cast matters because isdigit is undefined for negative char values. A lone "-" is not
    // numeric, "-.5" is.
    return text.size() > 1 && text[0] == '-' && (std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == '.');
}

// Climbs from the subcommand to its parents, so an option of the main program also counts as known
// after a subcommand.
const CLI::Option *Lookup(const CLI::App *app, const std::string &name)
{
    for (; app != nullptr; app = app->get_parent()) {
        const CLI::Option *opt = app->get_option_no_throw(name);
        if (opt != nullptr) {
            return opt;
        }
    }
    return nullptr;
}

const CLI::App *Subcommand(const CLI::App *app, const std::string &word)
{
    // The filter accepts everything in order to list the declared subcommands; without a filter
    // CLI11 returns those already parsed, which a failed parse may not have filled in.
    for (const CLI::App *sub : app->get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->check_name(word)) {
            return sub;
        }
    }
    return nullptr;
}
} // namespace

void Describe(CLI::App &app, const std::string &name, const std::string &footer, const std::string &exitCodes)
{
    app.name(name);
    app.set_version_flag("--version", name + " " + VERSION, "print the version and exit");
    // Defaults are inherited by options when they are added, so earlier options would not show
    // theirs.
    app.option_defaults()->always_capture_default();
    std::string text = footer.empty() ? std::string() : footer + "\n";
    text += "Exit status:\n";
    size_t start = 0;
    while (start < exitCodes.size()) {
        size_t end = exitCodes.find('\n', start);
        // The last line needs no newline: end becomes the text's size, start moves past it and the
        // loop stops.
        end = end == std::string::npos ? exitCodes.size() : end;
        text += "  " + exitCodes.substr(start, end - start) + "\n";
        start = end + 1;
    }
    app.footer(text);
}

std::string FindUnknownOption(const CLI::App &app, int argc, const char *const *argv)
{
    const CLI::App *ctx = &app;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg.size() < 2 || arg[0] != '-' || LooksNumeric(arg)) {
            // A word that names no subcommand is a positional value and leaves the context as it
            // is.
            const CLI::App *sub = Subcommand(ctx, arg);
            ctx = sub != nullptr ? sub : ctx;
            continue;
        }
        std::string name = arg;
        bool inlineValue = false;
        // "--dump=a" gives the name "--dump" with an inline value, "-n5" gives "-n" with one.
        // Without '=' eq is npos and substr keeps the whole word.
        if (arg[1] == '-') {
            size_t eq = arg.find('=');
            inlineValue = eq != std::string::npos;
            name = arg.substr(0, eq);
        } else {
            name = arg.substr(0, 2);
            inlineValue = arg.size() > 2;
        }
        const CLI::Option *opt = Lookup(ctx, name);
        if (opt == nullptr) {
            return name;
        }
        // Flags have type size 0 and take no value. For others the next word is skipped, so a
        // value that starts with '-' is not reported as an unknown option.
        if (opt->get_type_size() > 0 && !inlineValue) {
            ++i; // its value
        }
    }
    return std::string();
}

int UsageError(const std::string &name, const std::string &text)
{
    std::cerr << name << ": " << text << "\n" << name << ": see " << name << " --help\n";
    return EXIT_USAGE;
}

int Parse(CLI::App &app, int argc, const char *const *argv)
{
    try {
        app.parse(argc, argv);
        return PARSED;
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    } catch (const CLI::ParseError &e) {
        std::string unknown = FindUnknownOption(app, argc, argv);
        if (!unknown.empty()) {
            return UsageError(app.get_name(), "unknown option " + unknown);
        }
        std::string what = e.what();
        // Compares the library's exact wording; if that differs, the message is passed on
        // unchanged.
        if (what == "A subcommand is required") {
            what = "a COMMAND is required (listed in --help)";
        }
        // "--dump: 1 required DB missing": the option and the kind of value it needs.
        size_t required = what.find(": 1 required ");
        if (required != std::string::npos && what.size() > 8 && what.compare(what.size() - 8, 8, " missing") == 0) {
            // 13 is the length of ": 1 required " and 8 that of " missing". The example has 29
            // characters with the match at 6, so kind is 19, the length is 29 - 8 - 19 = 2, and
            // the result reads "--dump needs a value (DB)".
            size_t kind = required + 13;
            what = what.substr(0, required) + " needs a value (" + what.substr(kind, what.size() - 8 - kind) + ")";
        }
        return UsageError(app.get_name(), what);
    }
}

} // namespace KivToolCli
