// Processes of the end-to-end tests: kiv_host on a socket of its own, and kivctl runs.
#ifndef KIV_TESTS_E2E_SERVICE_E2E_PROCESS_H
#define KIV_TESTS_E2E_SERVICE_E2E_PROCESS_H

#include <string>
#include <vector>

#include "common/host_runner.h"
#include "common/kivctl_runner.h"
#include "common/test_process.h"

namespace KivE2e {

using KivTestProcess::ReadFile;
using KivTestProcess::ReadLines;
using KivTestProcess::WaitExit;
using KivctlResult = KivTestProcess::KivctlRun;

// Temporary directories of these tests.
class TempDir : public KivTestProcess::TempDir {
public:
    TempDir() : KivTestProcess::TempDir("kiv_e2e_service") {}
};

// kiv_host serving dir/kiv.sock (or socketPath), its stderr in dir/host.log.
class Host : public KivTestProcess::HostRunner {
public:
    explicit Host(const std::string &dir, const std::string &socketPath = "")
        : KivTestProcess::HostRunner(KIV_HOST_PATH, dir, socketPath)
    {
    }
};

inline KivctlResult RunKivctl(const std::string &dir, const std::string &socket, const std::vector<std::string> &args)
{
    return KivTestProcess::RunKivctl(KIVCTL_PATH, dir, socket, args);
}

inline pid_t StartKivctl(const std::string &dir, const std::string &name, const std::string &socket,
                         const std::vector<std::string> &args)
{
    return KivTestProcess::StartKivctl(KIVCTL_PATH, dir, name, socket, args);
}

} // namespace KivE2e

#endif
