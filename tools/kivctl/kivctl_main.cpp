// kivctl: a client of the kiv service. Gets a client id, registers a callback, optionally sets
// the data format, runs one command and prints every message the service sends, one JSON line
// each, until --count messages arrived or --wait seconds passed; unregisters at exit.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "ipc_runtime.h"
#include "kivctl_commands.h"
#include "kivctl_requests.h"
#include "kivctl_session.h"

namespace {
Kivctl::Session *g_session = nullptr;

void OnStopSignal(int)
{
    if (g_session != nullptr) {
        g_session->Interrupt();
    }
}

void PrintLine(const std::string &line)
{
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

struct GlobalOptions {
    std::string socketPath;
    std::string maskText; // empty: the command's default, else 1
    std::string formatText;
    std::string kitFlagText = "0000000000000000";
    double waitSeconds = 10;
    std::string countText; // empty: not given
};

int RunCommand(Kivctl::Command &command, const GlobalOptions &options)
{
    uint64_t mask = 0;
    uint64_t format = 0;
    uint64_t countValue = 0;
    Kivctl::KitFlag kitFlag {};
    std::string error;
    std::string maskText = options.maskText;
    if (maskText.empty()) {
        maskText = command.DefaultMask() >= 0 ? std::to_string(command.DefaultMask()) : "1";
    }
    if (!Kivctl::ParseNumber(maskText, UINT32_MAX, mask) ||
        (!options.formatText.empty() && !Kivctl::ParseNumber(options.formatText, UINT32_MAX, format)) ||
        !Kivctl::ParseKitFlag(options.kitFlagText, kitFlag) || options.waitSeconds < 0 ||
        (!options.countText.empty() && !Kivctl::ParseNumber(options.countText, INT32_MAX, countValue))) {
        std::cerr << "kivctl: invalid --mask, --format, --kit-flag, --wait or --count\n";
        return Kivctl::EXIT_BAD_ARGS;
    }
    if (!command.Check(error)) {
        std::cerr << "kivctl: " << error << "\n";
        return Kivctl::EXIT_BAD_ARGS;
    }
    std::string socketPath = options.socketPath.empty() ? OHOS::DefaultServiceSocketPath() : options.socketPath;
    if (command.UsesAdminSocket()) {
        int adminStatus = command.RunAdmin(socketPath, PrintLine, error);
        if (!error.empty()) {
            std::cerr << "kivctl: " << error << "\n";
        }
        return adminStatus;
    }
    Kivctl::Session session(PrintLine);
    g_session = &session;
    int given = options.countText.empty() ? -1 : static_cast<int>(countValue);
    int count = given < 0 ? command.DefaultCount() : given;
    // --count bounds what is printed; a command's own default only bounds the wait.
    session.SetLimit(given);
    int status = session.Open(socketPath, static_cast<uint32_t>(mask), error);
    if (status == Kivctl::EXIT_OK && !options.formatText.empty()) {
        status = session.Send(Kivctl::BuildRequest(Kivctl::MSG_ID_DATA_FORMAT,
                                                   Kivctl::BuildFormatPayload(kitFlag, static_cast<uint32_t>(format))),
                              error);
    }
    if (status == Kivctl::EXIT_OK) {
        Kivctl::CommandContext ctx {session, kitFlag, PrintLine};
        status = command.Run(ctx, error);
    }
    if (!error.empty()) {
        std::cerr << "kivctl: " << error << "\n";
    }
    if (status == Kivctl::EXIT_OK) {
        session.Wait(count, options.waitSeconds);
    }
    session.Close();
    g_session = nullptr;
    return status;
}

int Run(int argc, char **argv)
{
    CLI::App app {"kivctl: a client of the kiv service; prints each message received as one JSON line"};
    app.require_subcommand(1);
    GlobalOptions options;
    app.add_option("--socket", options.socketPath, "service socket (default: $KIV_SERVICE_SOCKET)");
    app.add_option("--mask", options.maskText, "subscription mask given at registration, a NUMBER (default 1; amc: 4)");
    app.add_option("--format", options.formatText, "data format sent first (request 0x1001), a NUMBER, e.g. 2 for JSON");
    app.add_option("--kit-flag", options.kitFlagText, "the 8-byte KitFlag of the requests, HEX of 8 bytes");
    app.add_option("--wait", options.waitSeconds, "seconds to wait for messages, fractions allowed (default 10)");
    app.add_option("--count", options.countText, "stop after this many messages, a NUMBER");
    app.footer(std::string("Numbers and hex bytes of every option and argument:\n  ") + KivToolParse::NUMBER_GRAMMAR +
               "\n  " + KivToolParse::HEX_GRAMMAR +
               "\n  MODULE:MODEM:ALM: three NUMBERs (32, 16 and 16 bits), e.g. 0x1f:0:3");
    std::vector<std::unique_ptr<Kivctl::Command>> commands = Kivctl::MakeCommands();
    std::vector<CLI::App *> subs;
    for (auto &command : commands) {
        CLI::App *sub = app.add_subcommand(command->Name(), command->Help());
        sub->fallthrough();
        command->Setup(*sub);
        subs.push_back(sub);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? Kivctl::EXIT_OK : Kivctl::EXIT_BAD_ARGS;
    }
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
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "kivctl: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "kivctl: unknown error\n";
    }
    return Kivctl::EXIT_BAD_ARGS;
}
