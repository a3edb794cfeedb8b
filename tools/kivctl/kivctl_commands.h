#ifndef KIV_TOOLS_KIVCTL_COMMANDS_H
#define KIV_TOOLS_KIVCTL_COMMANDS_H

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kivctl_requests.h"
#include "kivctl_session.h"

namespace Kivctl {

// What every command may use: the session and the global options.
struct CommandContext {
    Session &session;
    KitFlag kitFlag {};
    using Output = std::function<void(const std::string &)>;
    Output out;
    // The human form (--pretty) rather than JSON lines.
    bool pretty = false;
};

// One kivctl command. To add one: derive, and list it in MakeCommands().
class Command {
public:
    virtual ~Command() = default;
    virtual const char *Name() const = 0;
    virtual const char *Help() const = 0;
    // Adds the command's positional arguments and options.
    virtual void Setup(CLI::App &sub) = 0;
    // Checks the arguments before the service is contacted; false with error set.
    virtual bool Check(std::string &error) { (void)error; return true; }
    // Sends the command's requests; an ExitStatus.
    virtual int Run(CommandContext &ctx, std::string &error) = 0;
    // Messages to wait for when --count is not given: -1 the whole --wait, 0 none.
    virtual int DefaultCount() const { return -1; }
    // The request whose final answer ends the run (kivctl_answers.h); -1 for none. Known after
    // Check. Such a request that gets no answer at all exits EXIT_NO_ANSWER.
    virtual int RequestId() const { return -1; }
    // Whether the command runs without a limit when --wait is not given (until Ctrl-C).
    virtual bool Follows() const { return false; }
    // Whether the command needs a client id and a registered callback.
    virtual bool NeedsClient() const { return true; }
    // Subscription mask used when --mask is not given; -1: the global default.
    virtual int64_t DefaultMask() const { return -1; }
    // Commands of kiv_host's admin socket run through RunAdmin, without a client session.
    virtual bool UsesAdminSocket() const { return false; }
    virtual int RunAdmin(const std::string &serviceSocket, CommandContext::Output out, std::string &error)
    {
        (void)serviceSocket;
        (void)out;
        (void)error;
        return 1;
    }
};

std::vector<std::unique_ptr<Command>> MakeCommands();
// amc, modemlog and ap-report (kivctl_side_commands.cpp).
void AddSideCommands(std::vector<std::unique_ptr<Command>> &commands);
// scene and config (kivctl_scene_commands.cpp).
void AddSceneCommands(std::vector<std::unique_ptr<Command>> &commands);
// status and capture (kivctl_status_commands.cpp).
void AddStatusCommands(std::vector<std::unique_ptr<Command>> &commands);

} // namespace Kivctl

#endif
