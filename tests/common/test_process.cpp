/*
 * Wraps POSIX process handling and file reading for tests. Spawn redirects a child's streams to
 * files, WaitExit polls for its end and reaps it, and Stop escalates from SIGTERM to SIGKILL.
 * Child owns one pid and builds on these, setting it to -1 once the process is reaped; RunProgram
 * combines all of it with a TempDir.
 */
#include "common/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace KivTestProcess {

TempDir::TempDir(const std::string &prefix)
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    // mkdtemp replaces the XXXXXX inside tmpl itself, hence the writable data(). On failure the
    // path stays empty and the destructor removes nothing.
    char *made = mkdtemp(tmpl.data());
    m_path = made != nullptr ? made : "";
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(m_path, ec);
    }
}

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

std::string ReadFor(int fd, size_t len, double timeoutSec, int delim)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    while (got.size() < len) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p {fd, POLLIN, 0};
        // The remaining time is cut to whole milliseconds, so less than 1 ms left already ends the
        // read.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char c = 0;
        // One byte at a time, so whatever follows the delimiter stays unread in fd for the next
        // call.
        if (read(fd, &c, 1) != 1) {
            break;
        }
        // Without the cast a byte such as 0xFF could be negative and never equal a delim of 255.
        if (delim >= 0 && static_cast<unsigned char>(c) == delim) {
            break;
        }
        got.push_back(c);
    }
    return got;
}

Fd::~Fd()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool WaitFileHolds(const std::string &path, const std::string &text, double timeoutSec)
{
    return PollUntil(timeoutSec, [&] { return ReadFile(path).find(text) != std::string::npos; });
}

pid_t Spawn(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath,
            const std::string &inPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const auto &a : argv) {
        // These pointers borrow from argv, which outlives the spawn call.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a usable path.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

RunResult RunProgram(const std::vector<std::string> &argv, const std::string &input, double timeoutSec)
{
    TempDir dir("kiv_run");
    RunResult result;
    std::string inPath = dir.Path() + "/in";
    {
        // The block closes the stream, flushing the input before the child opens it.
        std::ofstream in(inPath, std::ios::binary | std::ios::trunc);
        in << input;
    }
    Child child(Spawn(argv, dir.Path() + "/out", dir.Path() + "/err", inPath));
    if (!child.Running()) {
        return result;
    }
    result.status = child.Wait(timeoutSec);
    result.out = ReadFile(dir.Path() + "/out");
    result.err = ReadFile(dir.Path() + "/err");
    return result;
}

int WaitExit(pid_t pid, double timeoutSec)
{
    int status = 0;
    // WNOHANG yields 0 while the child still runs. The successful call also reaps it, so the pid
    // must not be waited for again.
    bool ended = PollUntil(timeoutSec, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child killed by SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int Stop(pid_t pid, double termTimeoutSec)
{
    // kill would take 0 as the caller's process group and -1 as every process it may signal.
    if (pid <= 0) {
        return -1;
    }
    kill(pid, SIGTERM);
    int status = WaitExit(pid, termTimeoutSec);
    if (status < 0) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it reaps the child.
        int raw = 0;
        (void)waitpid(pid, &raw, 0);
        status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    }
    return status;
}

void Child::Reset(pid_t pid)
{
    (void)Stop();
    m_pid = pid;
}

int Child::Stop(double termTimeoutSec)
{
    // Qualified, because plain Stop would name the member.
    int status = KivTestProcess::Stop(m_pid, termTimeoutSec);
    m_pid = -1;
    return status;
}

int Child::Wait(double timeoutSec)
{
    if (m_pid <= 0) {
        return -1;
    }
    int status = WaitExit(m_pid, timeoutSec);
    // WaitExit has not reaped the child here. A zero timeout moves on to SIGKILL almost at once,
    // and the discarded result keeps status at -1.
    if (status < 0) {
        (void)KivTestProcess::Stop(m_pid, 0);
    }
    m_pid = -1;
    return status;
}

} // namespace KivTestProcess
