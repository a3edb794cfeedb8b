#ifndef KIV_HOST_KIV_HOST_OPTIONS_H
#define KIV_HOST_KIV_HOST_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

// kiv_host's command line.
struct KivHostOptions {
    std::string driverPath;
    std::string socketPath;
    bool simulate = false;
    std::string scenarioPath;
    // pcap file of the kernel channel, created new (never an existing file or a link).
    std::string capturePath;
    bool help = false;
    bool version = false;
    // Client connections served at once; one more is refused at once.
    size_t maxConnections = 256;
    // The host's threads run as batch work: a woken thread does not preempt the running one.
    bool batchScheduling = true;
};

// False with error set on an unknown flag, a missing or bad value, or --scenario without --simulate.
bool ParseKivHostOptions(const std::vector<std::string> &args, KivHostOptions &options, std::string &error);
const char *KivHostUsage();
// "kiv_host VERSION", as every program's --version.
const char *KivHostVersion();

#endif
