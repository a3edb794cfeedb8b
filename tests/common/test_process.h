// Processes, files and temporary directories of the end-to-end tests.
#ifndef KIV_TESTS_COMMON_TEST_PROCESS_H
#define KIV_TESTS_COMMON_TEST_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace KivTestProcess {

// A temporary directory under /tmp, removed with its contents.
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

// Calls done every 20 ms until it answers true; false after timeoutSec.
bool PollUntil(double timeoutSec, const std::function<bool()> &done);
// Polls a file until it holds text; false after timeoutSec.
bool WaitFileHolds(const std::string &path, const std::string &text, double timeoutSec);

// Starts argv[0] (environment inherited, stdin from /dev/null) with stdout and stderr sent to
// files; -1 on failure.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath);
// Exit status, or 128 + signal; -1 when the process did not end within timeoutSec.
int WaitExit(pid_t pid, double timeoutSec);

} // namespace KivTestProcess

#endif
