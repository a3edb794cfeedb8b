#ifndef KIV_HOST_KIV_HOST_OPTIONS_H
#define KIV_HOST_KIV_HOST_OPTIONS_H

#include <string>
#include <vector>

// kiv_host's command line.
struct KivHostOptions {
    std::string driverPath;
    std::string socketPath;
    bool simulate = false;
    std::string scenarioPath;
    bool help = false;
};

// False with error set on an unknown flag, a missing value, or --scenario without --simulate.
bool ParseKivHostOptions(const std::vector<std::string> &args, KivHostOptions &options, std::string &error);
const char *KivHostUsage();

#endif
