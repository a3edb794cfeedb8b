/*
 * Turns the argument list into a KivHostOptions and supplies the help and version texts.
 * ParseKivHostOptions walks the arguments once from left to right: flags set a bool, two options
 * check their value on the spot, and the path options share one value step at the end of the loop.
 * It stops at the first error, and options may then be partly filled, so a caller should use it
 * only after true. Given twice, an option keeps its last value.
 */
#include "host/kiv_host_options.h"

#include <cerrno>
#include <cstdlib>

namespace {
constexpr unsigned long MAX_CONNECTIONS_LIMIT = 65536;

bool ParseCount(const std::string &text, size_t &out)
{
    // strtoul itself would skip leading blanks and accept a sign, so that "-1" wraps to a huge
    // number; only digits get past here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // errno catches digit strings too long for unsigned long. 1 and 65536 pass, 0 and 65537 do
    // not, and out keeps its old value on failure.
    if (errno != 0 || value == 0 || value > MAX_CONNECTIONS_LIMIT) {
        return false;
    }
    out = static_cast<size_t>(value);
    return true;
}
} // namespace

const char *KivHostUsage()
{
    // The default of 256, the range 1..65536 and the exit codes are repeated here by hand; change
    // them together with KivHostOptions, ParseCount and the EXIT_ constants of kiv_host.cpp.
    return "kiv_host: the driver host; loads the driver library, binds and inits it, and serves its service on a\n"
           "Unix socket until SIGTERM or SIGINT (the driver's work is stopped, then the driver is released)\n"
           "Usage: kiv_host [OPTIONS]\n"
           "\n"
           "Options:\n"
           "  -h,--help                   Print this help message and exit\n"
           "  --version                   print the version and exit\n"
           "  --driver PATH               driver library (default: ../lib/libkiv_driver.z.so beside this program)\n"
           "  --socket PATH               service socket (default: $KIV_SERVICE_SOCKET, else\n"
           "                              ${XDG_RUNTIME_DIR:-/run}/kiv/kiv_interface.sock)\n"
           "  --max-connections N=256     client connections served at once, 1..65536; one more is refused at once\n"
           "  --simulate                  run the driver against kiv_modem_sim (started beside this program as a\n"
           "                              child process) on a temporary sysroot\n"
           "  --scenario FILE             simulator scenario (default: the examples' scenario.json); needs --simulate\n"
           "  --sched batch|normal        scheduling of the host's threads (and the simulator's): batch (default)\n"
           "                              lets a woken thread wait for the running one's turn instead of\n"
           "                              preempting it, which saves switches on a busy CPU; normal preempts\n"
           "  --capture FILE.pcap         write every kernel-channel datagram to FILE as pcap (netlink link type);\n"
           "                              FILE must not exist; kivctl capture on|off pauses and resumes it\n"
           "\n"
           "The admin socket (kivctl status, kivctl capture) is beside the service socket:\n"
           "<name>.admin.sock for <name>.sock, mode 0600, served to this user and root only.\n"
           "The service's log lines go to stderr ($KIV_LOG_LEVEL: debug, info, warn, error; default info).\n"
           "Exit status:\n"
           "  0 stopped\n"
           "  1 bad arguments\n"
           "  2 start failed\n"
           "  3 socket unusable or in use (another host holds <socket>.lock or serves on it; nothing was started)\n";
}

const char *KivHostVersion()
{
    // Adjacent literals are joined at compile time, so KIV_TOOLS_VERSION has to be a string
    // literal.
    return "kiv_host " KIV_TOOLS_VERSION "\n";
}

bool ParseKivHostOptions(const std::vector<std::string> &args, KivHostOptions &options, std::string &error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::string *target = nullptr;
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a wrong argument later in the line still fails the
            // whole call.
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--simulate") {
            options.simulate = true;
            continue;
        }
        if (arg == "--max-connections") {
            if (i + 1 >= args.size() || !ParseCount(args[i + 1], options.maxConnections)) {
                error = "--max-connections needs a number from 1 to 65536";
                return false;
            }
            ++i;
            continue;
        }
        if (arg == "--sched") {
            if (i + 1 >= args.size() || (args[i + 1] != "batch" && args[i + 1] != "normal")) {
                error = "--sched needs batch or normal";
                return false;
            }
            options.batchScheduling = args[++i] == "batch";
            continue;
        }
        if (arg == "--driver") {
            target = &options.driverPath;
        } else if (arg == "--socket") {
            target = &options.socketPath;
        } else if (arg == "--scenario") {
            target = &options.scenarioPath;
        } else if (arg == "--capture") {
            target = &options.capturePath;
        } else {
            // A lone "-" and an empty argument count as unexpected arguments; anything longer that
            // starts with a dash is an unknown option, "--socket=x" included.
            error = (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg;
            return false;
        }
        // An empty value is refused because the host takes an empty path to mean that the option
        // was not given.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = arg + " needs a value";
            return false;
        }
        *target = args[++i];
    }
    // Checked after the loop, so --scenario may stand before --simulate.
    if (!options.scenarioPath.empty() && !options.simulate) {
        error = "--scenario needs --simulate";
        return false;
    }
    return true;
}
