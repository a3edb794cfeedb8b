/*
 * Runs kiv_host and kivctl as child processes and gathers their exit status, log and printed
 * lines. A Host is started, watched through its log file and stopped; its log is the only sign
 * that it is ready. kivctl runs write to files named after the run, which are read once the
 * process has ended. Waits have time limits, after which a process still running is killed.
 */
#include "e2e_process.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char **environ;

namespace KivE2e {
using KivTestProcess::PollUntil;

Host::Host(const std::string &dir) : m_socket(dir + "/kiv.sock"), m_log(dir + "/host.log") {}

Host::Host(const std::string &dir, const std::string &socketPath) : m_socket(socketPath), m_log(dir + "/host.log") {}

Host::~Host()
{
    // Covers a test that returns early on a failed ASSERT, so no host outlives its object.
    if (m_pid > 0) {
        (void)Stop();
    }
}

bool Host::Start(const std::vector<std::string> &extraArgs)
{
    std::vector<std::string> argv = {KIV_HOST_PATH, "--socket", m_socket};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    m_pid = Spawn(argv, m_log + ".out", m_log);
    if (m_pid <= 0) {
        return false;
    }
    // False also when the host runs but has not reported its socket within 20 s; m_pid stays set,
    // so Stop still ends it.
    return WaitLog("serving on " + m_socket, 20);
}

int Host::Stop()
{
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, SIGTERM);
    int status = WaitExit(m_pid, 20);
    if (status < 0) {
        kill(m_pid, SIGKILL);
        status = WaitExit(m_pid, 5);
    }
    // Makes a second Stop, or the destructor after it, do nothing.
    m_pid = -1;
    return status;
}

bool Host::WaitLog(const std::string &text, double timeoutSec) const
{
    return PollUntil(timeoutSec, [&] { return Log().find(text) != std::string::npos; });
}

size_t Host::CountLog(const std::string &text) const
{
    std::string log = Log();
    size_t n = 0;
    // Skips past each match, so matches never overlap.
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + text.size())) {
        ++n;
    }
    return n;
}

KivctlResult RunKivctl(const std::string &dir, const std::string &socket, const std::vector<std::string> &args)
{
    // Numbers the runs of this process, so each has output files of its own.
    static int runs = 0;
    std::string base = dir + "/kivctl" + std::to_string(++runs);
    pid_t pid = StartKivctl(dir, "kivctl" + std::to_string(runs), socket, args);
    KivctlResult result;
    if (pid <= 0) {
        return result;
    }
    result.status = WaitExit(pid, 60);
    // A run over 60 s is killed and keeps its negative status; what it printed is still returned.
    if (result.status < 0) {
        kill(pid, SIGKILL);
        (void)WaitExit(pid, 5);
    }
    result.lines = ReadLines(base + ".out");
    result.err = ReadFile(base + ".err");
    return result;
}

pid_t StartKivctl(const std::string &dir, const std::string &name, const std::string &socket,
                  const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KIVCTL_PATH, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, dir + "/" + name + ".out", dir + "/" + name + ".err");
}

} // namespace KivE2e
