// The command line of every tool alike: program name (never its path), --help with defaults and
// exit codes, --version, and usage errors that exit 1 naming what is at fault.
#ifndef KIV_TOOLS_COMMON_KIV_TOOL_CLI_H
#define KIV_TOOLS_COMMON_KIV_TOOL_CLI_H

#include <string>

#include <CLI/CLI.hpp>

namespace KivToolCli {

// The tools' release, printed by --version.
extern const char VERSION[];
constexpr int EXIT_USAGE = 1;
// Parse went on: the program runs.
constexpr int PARSED = -1;

// Names the program, adds --version, shows defaults in --help and lists the exit codes
// ("0 ...\n1 ...") under the footer. Call before adding options.
void Describe(CLI::App &app, const std::string &name, const std::string &footer, const std::string &exitCodes);
// Parses argv: PARSED to go on, 0 after --help or --version, EXIT_USAGE after a usage error
// (reported on stderr as "NAME: what is wrong"; an unknown option before any missing one).
int Parse(CLI::App &app, int argc, const char *const *argv);
// The first option in argv that app (or the subcommand it selects) does not know; empty if none.
std::string FindUnknownOption(const CLI::App &app, int argc, const char *const *argv);
// "NAME: text" and the pointer to --help on stderr; EXIT_USAGE.
int UsageError(const std::string &name, const std::string &text);

} // namespace KivToolCli

#endif
