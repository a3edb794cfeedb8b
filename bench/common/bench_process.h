// Processes a benchmark starts: kiv_host and its clients, with their output kept in files.
#ifndef KIV_BENCH_COMMON_BENCH_PROCESS_H
#define KIV_BENCH_COMMON_BENCH_PROCESS_H

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace KivBench {

// Starts args[0] with stdout on stdoutFd (-1: /dev/null) and stderr appended to stderrPath;
// -1 when it could not be started.
// The argument vector posix_spawn takes, pointing into args (which must outlive it).
inline std::vector<char *> SpawnArgv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

inline pid_t Spawn(const std::vector<std::string> &args, int stdoutFd, const std::string &stderrPath)
{
    std::vector<char *> argv = SpawnArgv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace KivBench

#endif
