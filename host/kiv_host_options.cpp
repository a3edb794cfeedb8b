#include "host/kiv_host_options.h"

const char *KivHostUsage()
{
    return "usage: kiv_host [--driver PATH] [--socket PATH] [--simulate [--scenario FILE]] [--help]\n"
           "  --driver PATH    driver library (default: ../lib/libkiv_driver.z.so beside this program)\n"
           "  --socket PATH    service socket (default: $KIV_SERVICE_SOCKET, else\n"
           "                   ${XDG_RUNTIME_DIR:-/run}/kiv/kiv_interface.sock)\n"
           "  --simulate       run the driver against kiv_modem_sim (started beside this program as a child\n"
           "                   process) on a temporary sysroot\n"
           "  --scenario FILE  simulator scenario (default: the examples' scenario.json)\n"
           "Stops on SIGTERM or SIGINT: the driver's work is stopped, then the driver is released.\n"
           "Exit status: 0 stopped, 1 bad arguments, 2 start failed, 3 socket unusable or in use\n"
           "(another host holds <socket>.lock or serves on it; nothing was started).\n";
}

bool ParseKivHostOptions(const std::vector<std::string> &args, KivHostOptions &options, std::string &error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::string *target = nullptr;
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--simulate") {
            options.simulate = true;
            continue;
        }
        if (arg == "--driver") {
            target = &options.driverPath;
        } else if (arg == "--socket") {
            target = &options.socketPath;
        } else if (arg == "--scenario") {
            target = &options.scenarioPath;
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = arg + " needs a value";
            return false;
        }
        *target = args[++i];
    }
    if (!options.scenarioPath.empty() && !options.simulate) {
        error = "--scenario needs --simulate";
        return false;
    }
    return true;
}
