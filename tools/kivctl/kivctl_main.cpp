// kivctl: a client of the kiv service. Gets a client id, registers a callback, optionally sets
// the data format, runs one command and prints every message the service sends (JSON lines, or
// the human form on a terminal) until the request's final answer, --count messages, --wait
// seconds, Ctrl-C or the service's end; unregisters at exit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "hilog/log.h"
#include "ipc_runtime.h"
#include "kivctl_answers.h"
#include "kivctl_commands.h"
#include "kivctl_message.h"
#include "kivctl_options.h"
#include "kivctl_pretty.h"
#include "kivctl_requests.h"
#include "kivctl_session.h"
#include "tools/common/kiv_tool_cli.h"

namespace {
// RunCommand points this at its session once that exists and clears it after Close(), so outside
// that span a signal finds null and does nothing.
Kivctl::Session *g_session = nullptr;

// Handles SIGINT and SIGTERM. What Interrupt() does runs in signal context too, so both must keep
// to async-signal-safe work: no locks, allocation or stdio.
void OnStopSignal(int)
{
    if (g_session != nullptr) {
        g_session->Interrupt();
    }
}

// Flushes after each line because stdout is block buffered when it is not a terminal: without it,
// a program reading the JSON lines through a pipe would get them late and in batches.
void PrintLine(const std::string &line)
{
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The hook QuietPlatformLog installs: it ignores the entry it is handed.
void DropLog(const HiLogEntry *, void *) {}

// The platform's log lines are for -v or $KIV_LOG_LEVEL; kivctl's own messages always show.
void QuietPlatformLog(bool verbose)
{
    // Only the presence of the variable counts here: even an empty KIV_LOG_LEVEL keeps the log
    // lines.
    if (!verbose && getenv("KIV_LOG_LEVEL") == nullptr) {
        HiLogSetHookAtLevel(DropLog, nullptr, LOG_LEVEL_MAX);
    }
}

// %g drops trailing zeros, so a limit of 10 reads "10" and 2.5 reads "2.5".
std::string SecondsText(double seconds)
{
    char text[32];
    (void)snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// Gives "0x1023 (name)", or just "0x1023" when MessageName has no name for the id. The id must not
// be negative; Conclude sorts that case out before calling.
std::string RequestText(int requestId)
{
    char id[16];
    (void)snprintf(id, sizeof(id), "0x%04x", static_cast<unsigned>(requestId));
    std::string name = Kivctl::MessageName(static_cast<uint16_t>(requestId));
    return std::string(id) + (name.empty() ? "" : " (" + name + ")");
}

// The exit status from how the wait ended.
int Conclude(Kivctl::WaitEnd end, const Kivctl::Session &session, int requestId, double waitSeconds)
{
    // Tested before anything else, so losing the service gives status 2 even for a command that
    // awaits no request.
    if (end == Kivctl::WaitEnd::SERVICE_LOST) {
        std::cerr << "kivctl: the service went away\n";
        return Kivctl::EXIT_UNREACHABLE;
    }
    // Only a timeout can be a failure from here on, and only while an awaited request still lacks
    // its final answer. A negative requestId means that no answer is awaited; Ctrl-C or a reached
    // --count is a normal end.
    if (end != Kivctl::WaitEnd::TIMEOUT || requestId < 0 || session.FinalAnswerArrived()) {
        return Kivctl::EXIT_OK;
    }
    // Complete silence is status 4. If something did arrive but not the final answer, the user is
    // told so below, yet the status stays 0.
    if (session.Received() == 0) {
        std::cerr << "kivctl: no answer to request " << RequestText(requestId) << " within "
                  << SecondsText(waitSeconds) << " s\n";
        return Kivctl::EXIT_NO_ANSWER;
    }
    std::cerr << "kivctl: no final answer to request " << RequestText(requestId) << " within "
              << SecondsText(waitSeconds) << " s\n";
    return Kivctl::EXIT_OK;
}

// A command that needs no client only connects the socket. For the others Open() takes the
// subscription mask, and a --format request goes out here, ahead of the command's own request, so
// that the chosen format is asked for before any answer to that command.
int Connect(Kivctl::Command &command, Kivctl::Session &session, const Kivctl::Settings &settings,
            const std::string &socketPath, std::string &error)
{
    if (!command.NeedsClient()) {
        return session.Connect(socketPath, error);
    }
    int status = session.Open(socketPath, settings.mask, error);
    if (status == Kivctl::EXIT_OK && settings.hasFormat) {
        status = session.Send(Kivctl::BuildRequest(Kivctl::MSG_ID_DATA_FORMAT,
                                                   Kivctl::BuildFormatPayload(settings.kitFlag, settings.format)),
                              error);
    }
    return status;
}

// Runs one parsed command from checks to exit status. Nothing touches the socket until all
// arguments have passed, and once the session has been built, success and failure of the later
// steps both lead to Close() at the end.
int RunCommand(Kivctl::Command &command, const Kivctl::GlobalOptions &options)
{
    Kivctl::Settings settings;
    std::string error;
    // The command's own Check() runs only after the global options have passed, so error holds the
    // message of a single fault.
    if (!Kivctl::CheckOptions(options, command.DefaultMask(), command.Follows(), isatty(STDOUT_FILENO) == 1, settings,
                              error) ||
        !command.Check(error)) {
        return KivToolCli::UsageError("kivctl", error);
    }
    QuietPlatformLog(options.verbose);
    std::string socketPath = options.socketPath.empty() ? OHOS::DefaultServiceSocketPath() : options.socketPath;
    // Admin commands work on the socket path alone: no session is built, so the mask, format,
    // count and wait settings have no effect on them.
    if (command.UsesAdminSocket()) {
        int adminStatus = command.RunAdmin(socketPath, PrintLine, error);
        if (!error.empty()) {
            std::cerr << "kivctl: " << error << "\n";
        }
        return adminStatus;
    }
    bool pretty = settings.pretty;
    // The session is given two callbacks, one that turns a message into text and one that writes
    // it. The formatter captures pretty by value and so does not depend on this function's locals.
    Kivctl::Session session(
        [pretty](const Kivctl::Message &m) {
            return pretty ? Kivctl::FormatPrettyMessage(m.callback, m.data, m.msgLen)
                          : Kivctl::FormatCallbackLine(m.callback, m.data, m.msgLen);
        },
        PrintLine);
    g_session = &session;
    // --count bounds what is printed; a command's own default only bounds the wait.
    session.SetLimit(settings.count);
    // Without --count the setting is -1 and the command's default is used for the wait. With
    // --count 5 both SetLimit() and Wait() get 5; 0 counts as given too.
    int count = settings.count < 0 ? command.DefaultCount() : settings.count;
    int requestId = command.RequestId();
    // Must come before Connect and Run: an answer can arrive as soon as the request is sent, and
    // the session has to know by then which request it belongs to.
    if (requestId >= 0) {
        session.AwaitAnswersTo(static_cast<uint16_t>(requestId));
    }
    int status = Connect(command, session, settings, socketPath, error);
    if (status == Kivctl::EXIT_OK) {
        Kivctl::CommandContext ctx {session, settings.kitFlag, PrintLine, pretty};
        // Error text left after Run() marks the command's request as refused, so text from the
        // connection phase must not carry over.
        error.clear();
        status = command.Run(ctx, error);
    }
    // A refused request gets no answer: nothing to wait for.
    bool refused = status == Kivctl::EXIT_OK && !error.empty();
    if (!error.empty()) {
        std::cerr << "kivctl: " << error << "\n";
    }
    // A refusal skips the wait only if the command awaits a request. One with a negative request
    // id waits on, as it has no particular answer that the refusal rules out.
    if (status == Kivctl::EXIT_OK && !(refused && requestId >= 0)) {
        Kivctl::WaitEnd end = session.Wait(count, settings.waitSeconds);
        status = Conclude(end, session, refused ? -1 : requestId, settings.waitSeconds);
    }
    // Close() comes before the pointer is cleared, so a signal arriving meanwhile still finds a
    // live object; the session itself is destroyed only on return, when the handler sees null.
    session.Close();
    g_session = nullptr;
    return status;
}

// The global options; kivctl_options.cpp checks what they hold.
void AddGlobalOptions(CLI::App &app, Kivctl::GlobalOptions &options)
{
    // Numeric options are stored as text so that CheckOptions can apply the tools' number grammar
    // and can tell an option left out (empty) from one given as 0. CLI11 keeps references to these
    // fields, so options must outlive the parse.
    app.add_option("--socket", options.socketPath, "service socket (default: $KIV_SERVICE_SOCKET, else "
                                                   "${XDG_RUNTIME_DIR:-/run}/kiv/kiv_interface.sock)")
        ->type_name("PATH");
    app.add_option("--mask", options.maskText,
                   "subscription mask given at registration, a NUMBER (default 1, amc: 4); any mask other than 1 "
                   "switches every client to per-record filters (see the README)")
        ->type_name("NUMBER");
    app.add_option("--format", options.formatText, "data format sent first (request 0x1001), a NUMBER: 0 raw, 2 JSON")
        ->type_name("NUMBER");
    app.add_option("--kit-flag", options.kitFlagText, "the 8-byte KitFlag of the requests, HEX of 8 bytes")
        ->type_name("HEX");
    app.add_option("--wait", options.waitText,
                   "time limit, fractions allowed; 0: no limit (default 10; listen and format: 0)")
        ->type_name("SECONDS");
    app.add_flag("--follow", options.follow, "no time limit (as --wait 0): run until Ctrl-C or the final answer");
    app.add_option("--count", options.countText, "stop after this many messages, a NUMBER")->type_name("NUMBER");
    // The pointer is kept so that --json can exclude this flag: giving both is a parse error.
    auto *pretty = app.add_flag("--pretty", options.pretty, "the human form (default when stdout is a terminal)");
    app.add_flag("--json", options.json, "one JSON line per message (default when stdout is not a terminal)")
        ->excludes(pretty);
    app.add_flag("-v,--verbose", options.verbose, "show the platform's log lines on stderr (also with $KIV_LOG_LEVEL)");
}

// Plain help text that nothing ties to the EXIT_ constants: a change to those must be made here as
// well.
const char EXIT_CODES[] = "0 done: the final answer arrived, or the wait ended (Ctrl-C, --count, --wait)\n"
                          "1 bad arguments\n"
                          "2 the service was not reached, or it went away\n"
                          "3 the registration was refused (the service's client registry is full)\n"
                          "4 a request got no answer at all within --wait";

int Run(int argc, char **argv)
{
    CLI::App app {"kivctl: a client of the kiv service; prints each message it sends (human form on a terminal, "
                  "JSON lines otherwise)"};
    KivToolCli::Describe(app, "kivctl",
                         std::string("Numbers and hex bytes of every option and argument:\n  ") +
                             KivToolParse::NUMBER_GRAMMAR + "\n  " + KivToolParse::HEX_GRAMMAR +
                             "\n  MODULE:MODEM:ALM: three NUMBERs (32, 16 and 16 bits), e.g. 0x1f:0:3"
                             "\nLog lines of the platform show with -v or $KIV_LOG_LEVEL (debug, info, warn, error).",
                         EXIT_CODES);
    // Exactly one subcommand: none, or two, is a parse error.
    app.require_subcommand(1);
    Kivctl::GlobalOptions options;
    AddGlobalOptions(app, options);
    // Setup() binds options to members of these objects, so they must live through Parse() and
    // until the chosen one has run.
    std::vector<std::unique_ptr<Kivctl::Command>> commands = Kivctl::MakeCommands();
    std::vector<CLI::App *> subs;
    for (auto &command : commands) {
        CLI::App *sub = app.add_subcommand(command->Name(), command->Help());
        // Lets global options follow the subcommand, as in "kivctl scene 1 0 --wait 5".
        sub->fallthrough();
        command->Setup(*sub);
        // Keeps subs in step with commands: the loop after parsing relies on equal indexes.
        subs.push_back(sub);
    }
    int parsed = KivToolCli::Parse(app, argc, argv);
    // Any other value is already the exit status, and no command may run.
    if (parsed != KivToolCli::PARSED) {
        return parsed;
    }
    // Without this, writing to a socket or pipe whose reader has gone would kill the process
    // before it could unregister; now the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
    for (size_t i = 0; i < commands.size(); ++i) {
        if (subs[i]->parsed()) {
            return RunCommand(*commands[i], options);
        }
    }
    return Kivctl::EXIT_BAD_ARGS;
}
} // namespace

int main(int argc, char **argv)
{
    // Catching here also guarantees that the stack is unwound, so local objects such as the
    // session are destroyed before the process ends with status 1.
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "kivctl: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "kivctl: unknown error\n";
    }
    return Kivctl::EXIT_BAD_ARGS;
}
