// Scratch space of a fuzz target: /tmp/kiv_fuzz_<tag>_<pid>, removed at exit. A run that crashed
// leaves its folder behind; the next run of the same target removes those of ended processes.
#ifndef KIV_FUZZ_COMMON_FUZZ_TEMP_H
#define KIV_FUZZ_COMMON_FUZZ_TEMP_H

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace KivFuzz {

inline std::vector<std::string> &TempDirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

inline void RemoveTempDirs()
{
    std::error_code ec;
    for (const std::string &dir : TempDirs()) {
        std::filesystem::remove_all(dir, ec);
    }
}

inline void RemoveStale(const std::string &prefix)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/tmp", ec)) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        char *end = nullptr;
        long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid > 0 && *end == '\0' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

// A fresh, empty folder for this process.
inline std::string TempDir(const std::string &tag)
{
    std::string prefix = "kiv_fuzz_" + tag + "_";
    RemoveStale(prefix);
    std::string dir = "/tmp/" + prefix + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::create_directories(dir, ec)) {
        abort();
    }
    if (TempDirs().empty()) {
        atexit(RemoveTempDirs);
    }
    TempDirs().push_back(dir);
    return dir;
}

} // namespace KivFuzz

#endif
