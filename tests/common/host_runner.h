// kiv_host run as a process of its own: serving a socket, its log (stderr) in dir/host.log.
#ifndef KIV_TESTS_COMMON_HOST_RUNNER_H
#define KIV_TESTS_COMMON_HOST_RUNNER_H

#include <string>
#include <vector>

#include "common/test_process.h"

namespace KivTestProcess {

class HostRunner {
public:
    // socketPath empty: dir/kiv.sock.
    HostRunner(const std::string &hostPath, const std::string &dir, const std::string &socketPath = "");
    // Starts kiv_host --socket SOCKET extraArgs... and waits until it serves.
    bool Start(const std::vector<std::string> &extraArgs = {}, double timeoutSec = 20);
    // SIGTERM, then SIGKILL; the exit status.
    int Stop() { return m_child.Stop(); }
    bool Running() const { return m_child.Running(); }
    pid_t Pid() const { return m_child.Pid(); }
    const std::string &Socket() const { return m_socket; }
    const std::string &LogPath() const { return m_log; }
    std::string Log() const { return ReadFile(m_log); }
    // The log's present length: the offset to search from for what a later step logs.
    size_t LogSize() const { return Log().size(); }
    // Waits until the log holds text at or after offset from; false after timeoutSec.
    bool WaitLog(const std::string &text, size_t from, double timeoutSec) const;
    size_t CountLog(const std::string &text, size_t from = 0) const;

private:
    std::string m_hostPath;
    std::string m_socket;
    std::string m_log;
    Child m_child;
};

} // namespace KivTestProcess

#endif
