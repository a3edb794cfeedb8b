// Test support shared by every test folder: temporary directories, files, the bounded poll, and
// child processes that are always stopped and reaped.
#ifndef KIV_TESTS_COMMON_TEST_PROCESS_H
#define KIV_TESTS_COMMON_TEST_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/poll.h"

namespace KivTestProcess {

// A temporary directory under $TMPDIR (else /tmp), removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kiv_test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string &path);
std::vector<std::string> ReadLines(const std::string &path);

// Polls a file until it holds text; false after timeoutSec.
bool WaitFileHolds(const std::string &path, const std::string &text, double timeoutSec);

// Reads from fd until len bytes or a delimiter byte (delim >= 0) arrived, the peer closed, or
// timeoutSec ran out; the bytes read (the delimiter not included).
std::string ReadFor(int fd, size_t len, double timeoutSec, int delim = -1);

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Starts argv[0] (environment inherited, stdin from inPath) with stdout and stderr sent to
// files (no pipe to fill up); -1 on failure.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath,
            const std::string &inPath = "/dev/null");

struct RunResult {
    int status = -1; // exit status, 128 + signal; -1 when it had to be killed after the timeout
    std::string out;
    std::string err;
};
// Runs a program to its end with stdin from a text; killed and reaped after timeoutSec.
RunResult RunProgram(const std::vector<std::string> &argv, const std::string &input = "", double timeoutSec = 60);
// Exit status, or 128 + signal; -1 when the process did not end within timeoutSec.
int WaitExit(pid_t pid, double timeoutSec);
// SIGTERM, then SIGKILL when the process has not ended within termTimeoutSec; always reaped.
// The exit status (128 + signal when killed), -1 for no process.
int Stop(pid_t pid, double termTimeoutSec = 20);

// A child process that is stopped (Stop above) and reaped when it goes out of scope.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() { (void)Stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }
    // Replaces the child (the former one is stopped first).
    void Reset(pid_t pid);
    int Stop(double termTimeoutSec = 20);
    // The exit status once it ends by itself; killed and reaped after timeoutSec (-1 then).
    int Wait(double timeoutSec);

private:
    pid_t m_pid = -1;
};

} // namespace KivTestProcess

#endif
