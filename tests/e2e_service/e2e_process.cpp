/*
 * Launches kiv_host and kivctl as child processes with their output in files, and learns what they
 * do by polling those files and their exit status. Spawn starts a child and WaitExit reaps it;
 * Host and the kivctl helpers are built on these two. A Host must be started before it is stopped,
 * and its log file is the sign that it is ready. Waits are bounded, and Host::Stop and RunKivctl
 * kill a child that outlives its limit.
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
namespace {
// The condition is tested before the clock, so a time-out of 0 still gets one try. It is also
// tested once more after the last sleep: with 0.05 s the tries fall near 0, 20, 40 and 60 ms.
bool PollUntil(double timeoutSec, const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
} // namespace

TempDir::TempDir()
{
    // mkdtemp overwrites the X characters in place, so it needs a writable array. On failure the
    // path stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/kiv_e2e_service_XXXXXX";
    char *made = mkdtemp(tmpl);
    m_path = made != nullptr ? made : "";
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
}

// A missing file reads as an empty string, so a log can be polled before it exists.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// argv must hold at least the program's path, since no PATH search is made. The output files are
// truncated, so reusing a name drops the earlier output.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const auto &a : argv) {
        // The pointers refer to argv's own strings, which outlive the posix_spawn call.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid, double timeoutSec)
{
    int status = 0;
    // WNOHANG gives 0 while the child runs. Success reaps it, so a pid can be waited for
    // successfully once.
    bool ended = PollUntil(timeoutSec, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

Host::Host(const std::string &dir) : m_socket(dir + "/kiv.sock"), m_log(dir + "/host.log") {}

Host::Host(const std::string &dir, const std::string &socketPath) : m_socket(socketPath), m_log(dir + "/host.log") {}

Host::~Host()
{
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
    // On a time-out m_pid stays set, so Stop or the destructor can still end the process.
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
        // A forced kill replaces the -1 with 128 + 9 = 137, so a caller expecting 0 notices it.
        status = WaitExit(m_pid, 5);
    }
    // Clearing the pid keeps a second Stop, or the destructor, from signalling a reused pid.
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
    // Matches do not overlap: "aa" counts twice in "aaaa". The text must not be empty, because the
    // search advances by its length.
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + text.size())) {
        ++n;
    }
    return n;
}

KivctlResult RunKivctl(const std::string &dir, const std::string &socket, const std::vector<std::string> &args)
{
    static int runs = 0;
    // The counter gives each run its own files in the directory. This base and the name passed to
    // StartKivctl must stay equal, since the output is read back through base.
    std::string base = dir + "/kivctl" + std::to_string(++runs);
    pid_t pid = StartKivctl(dir, "kivctl" + std::to_string(runs), socket, args);
    KivctlResult result;
    if (pid <= 0) {
        return result;
    }
    result.status = WaitExit(pid, 60);
    // After a kill the status stays -1, but whatever was printed so far is still returned.
    if (result.status < 0) {
        kill(pid, SIGKILL);
        (void)WaitExit(pid, 5);
    }
    result.lines = ReadLines(base + ".out");
    result.err = ReadFile(base + ".err");
    return result;
}

// Returns without waiting, so the caller has to reap the pid with WaitExit.
pid_t StartKivctl(const std::string &dir, const std::string &name, const std::string &socket,
                  const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KIVCTL_PATH, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, dir + "/" + name + ".out", dir + "/" + name + ".err");
}

} // namespace KivE2e
