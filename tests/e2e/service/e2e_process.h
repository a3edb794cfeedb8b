// Processes of the end-to-end tests: kiv_host on a socket of its own, and kivctl runs.
#ifndef KIV_TESTS_E2E_SERVICE_E2E_PROCESS_H
#define KIV_TESTS_E2E_SERVICE_E2E_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/test_process.h"

namespace KivE2e {

using KivTestProcess::ReadFile;
using KivTestProcess::ReadLines;
using KivTestProcess::Spawn;
using KivTestProcess::WaitExit;

// Temporary directories of these tests.
class TempDir : public KivTestProcess::TempDir {
public:
    TempDir() : KivTestProcess::TempDir("kiv_e2e_service") {}
};

// kiv_host serving dir/kiv.sock, its stderr in dir/host.log.
class Host {
public:
    explicit Host(const std::string &dir);
    Host(const std::string &dir, const std::string &socketPath);
    ~Host();
    bool Start(const std::vector<std::string> &extraArgs = {});
    // Stops with SIGTERM; the exit status.
    int Stop();
    const std::string &Socket() const { return m_socket; }
    std::string Log() const { return ReadFile(m_log); }
    // Waits until the host log holds text (after from characters); false after timeoutSec.
    bool WaitLog(const std::string &text, double timeoutSec) const;
    size_t CountLog(const std::string &text) const;

private:
    std::string m_socket;
    std::string m_log;
    pid_t m_pid = -1;
};

struct KivctlResult {
    int status = -1;
    std::vector<std::string> lines; // stdout
    std::string err;
};

// Runs kivctl --socket socket args... to its end.
KivctlResult RunKivctl(const std::string &dir, const std::string &socket, const std::vector<std::string> &args);
// Starts kivctl in the background; its output goes to dir/<name>.out and .err.
pid_t StartKivctl(const std::string &dir, const std::string &name, const std::string &socket,
                  const std::vector<std::string> &args);

} // namespace KivE2e

#endif
