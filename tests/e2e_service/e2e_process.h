// Processes of the end-to-end tests: kiv_host on a socket of its own, and kivctl runs.
#ifndef KIV_TESTS_E2E_SERVICE_E2E_PROCESS_H
#define KIV_TESTS_E2E_SERVICE_E2E_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace KivE2e {

// A temporary directory removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string &path);
std::vector<std::string> ReadLines(const std::string &path);

// Starts argv[0] with stdout and stderr sent to files; -1 on failure.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath);
// Exit status, or 128 + signal; -1 when the process did not end within timeoutSec.
int WaitExit(pid_t pid, double timeoutSec);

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
