/* Shared helpers of the dbtools tests: a scratch directory, files, and running the tools. */
#ifndef KIV_TESTS_DBTOOLS_TEST_UTIL_H
#define KIV_TESTS_DBTOOLS_TEST_UTIL_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace DbToolsTest {

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/kiv_dbtools_XXXXXX";
        const char *dir = mkdtemp(pattern);
        m_path = dir != nullptr ? dir : "/tmp";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + m_path + "'";
        if (m_path != "/tmp") {
            (void)std::system(cmd.c_str());
        }
    }
    std::string File(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with stdin from a text, stdout and stderr into files (no pipes to fill up).
inline RunResult RunTool(const std::vector<std::string> &argv, const std::string &input = "")
{
    TempDir dir;
    std::string inPath = dir.File("in");
    std::string outPath = dir.File("out");
    std::string errPath = dir.File("err");
    WriteFile(inPath, input);
    RunResult result;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

} // namespace DbToolsTest

#endif
