/*
 * Launches the host as a child process and follows it through the log its stderr goes to. Start
 * spawns it and then polls that log for the serving message.
 */
#include "common/host_runner.h"

namespace KivTestProcess {

HostRunner::HostRunner(const std::string &hostPath, const std::string &dir, const std::string &socketPath)
    : m_hostPath(hostPath), m_socket(socketPath.empty() ? dir + "/kiv.sock" : socketPath), m_log(dir + "/host.log")
{
}

bool HostRunner::Start(const std::vector<std::string> &extraArgs, double timeoutSec)
{
    std::vector<std::string> argv = {m_hostPath, "--socket", m_socket};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    m_child.Reset(Spawn(argv, m_log + ".out", m_log));
    // A failed Spawn leaves -1 in m_child, so the wait is skipped.
    return m_child.Running() && WaitLog("serving on " + m_socket, 0, timeoutSec);
}

bool HostRunner::WaitLog(const std::string &text, size_t from, double timeoutSec) const
{
    return PollUntil(timeoutSec, [&] {
        std::string log = Log();
        return from <= log.size() && log.find(text, from) != std::string::npos;
    });
}

size_t HostRunner::CountLog(const std::string &text, size_t from) const
{
    std::string log = Log();
    size_t n = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa". The text must not be empty, or the
    // position would never advance.
    for (size_t pos = log.find(text, from); pos != std::string::npos; pos = log.find(text, pos + text.size())) {
        ++n;
    }
    return n;
}

} // namespace KivTestProcess
