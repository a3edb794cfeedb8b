// kiv_host claims its socket before anything starts: a busy or unusable path ends it with exit
// status 3 and a clear message, before the driver is loaded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/test_process.h"

namespace {
using KivTestProcess::TempDir;

// Returns the bound descriptor, which the caller closes, or -1. The path must be shorter than
// sun_path, since it is copied without a length check and the zeroed struct supplies the
// terminator. Without listen the path exists, but a connect to it is refused.
int BoundSocket(const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        (listening && listen(fd, 4) != 0)) {
        return -1;
    }
    return fd;
}

struct Outcome {
    int status;
    std::string err;
};

// The driver path names a file that does not exist, so a host that gets past its socket ends at
// the driver. The exit status then tells how far it came: 3 for the socket, 2 for the driver.
Outcome RunHost(const TempDir &dir, const std::string &socket)
{
    std::string errPath = dir.Path() + "/host.err";
    pid_t pid = KivTestProcess::Spawn({KIV_HOST_PATH, "--socket", socket, "--driver", dir.Path() + "/no_driver.so"},
                                      dir.Path() + "/host.out", errPath);
    int status = KivTestProcess::WaitExit(pid, 10);
    // A negative status means the host did not end in time. The test on pid matters because kill
    // with 0 or -1 would signal a whole group of processes. The status stays negative, so the
    // caller's check still fails.
    if (status < 0 && pid > 0) {
        kill(pid, SIGKILL);
        KivTestProcess::WaitExit(pid, 10);
    }
    return {status, KivTestProcess::ReadFile(errPath)};
}

TEST(HostSocketTest, BusyOrUnusablePathStopsTheHostBeforeTheDriver)
{
    struct Case {
        const char *name;
        // Returns whether the setup worked. held receives a descriptor that must stay open while
        // the host runs, or keeps -1 if there is none.
        std::function<bool(const std::string &path, int &held)> prepare;
        int status;
        std::string err; // {} stands for the socket path
    };
    const std::vector<Case> cases = {
        {"served by another host", [](const std::string &p, int &held) { return (held = BoundSocket(p, true)) >= 0; },
         3, "kiv_host: socket {} is in use by another service\n"},
        {"locked by another host",
         [](const std::string &p, int &held) {
             // A flock lock belongs to this open of the file, so the host's own open conflicts
             // with it until held is closed.
             held = open((p + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0;
         },
         3, "kiv_host: socket {} is in use by another host ({}.lock is locked)\n"},
        {"not a socket", [](const std::string &p, int &) { return static_cast<bool>(std::ofstream(p) << "x"); }, 3,
         "kiv_host: cannot use socket {}: it exists and is not a socket\n"},
        // Left by a host that ended: reused, so the start goes on to the driver.
        {"stale socket",
         [](const std::string &p, int &) {
             // Closing a Unix socket does not remove its path, which leaves a socket file that
             // nobody serves.
             int fd = BoundSocket(p, false);
             return fd >= 0 && close(fd) == 0;
         },
         2, "kiv_host: cannot load driver"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kiv_host_socket");
        std::string path = dir.Path() + "/kiv.sock";
        int held = -1;
        ASSERT_TRUE(c.prepare(path, held));
        Outcome out = RunHost(dir, path);
        std::string expected = c.err;
        // Replaces each {} in turn; the lock message has two. The search restarts from the front,
        // so the loop ends only because the path itself contains no {}.
        for (size_t at; (at = expected.find("{}")) != std::string::npos;) {
            expected.replace(at, 2, path);
        }
        EXPECT_EQ(out.status, c.status) << out.err;
        EXPECT_EQ(out.err.rfind(expected, 0), 0u) << out.err;
        if (held >= 0) {
            close(held);
        }
    }
}

TEST(HostSocketTest, TooLongPathIsRefused)
{
    TempDir dir("kiv_host_socket");
    // 120 characters plus the directory always exceed the 107 bytes that fit before the
    // terminator. The output files of RunHost go by the directory, so they are not affected.
    std::string path = dir.Path() + "/" + std::string(120, 's');
    Outcome out = RunHost(dir, path);
    EXPECT_EQ(out.status, 3);
    EXPECT_EQ(out.err, "kiv_host: cannot use socket " + path + ": path empty or longer than 107 bytes\n");
}

} // namespace
