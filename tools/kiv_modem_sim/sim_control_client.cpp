/*
 * Sends one command over a Unix stream socket and blocks until one answer line is back. A call
 * makes its own connection, writes the command with a newline added, then gathers bytes until a
 * newline arrives, the peer closes or the time runs out. No connection outlives the call, and a
 * false result comes with a text in error.
 */
#include "sim_control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace KivModemSim {

bool SendControlCommand(const std::string &path, const std::string &line, int timeoutMs, std::string &answer,
                        std::string &error)
{
    sockaddr_un addr {};
    // The terminating zero is copied too: with the 108 bytes of sun_path on Linux, 107 characters
    // fit.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "invalid control socket path: " + path;
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        error = "cannot reach " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        error = std::string("write: ") + strerror(errno);
        close(fd);
        return false;
    }
    // One deadline covers the whole answer, so pieces that trickle in do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    answer.clear();
    char buf[4096];
    while (answer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            error = "no answer from " + path;
            close(fd);
            return false;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (answer.find('\n') == std::string::npos) {
        error = "connection closed before the answer";
        return false;
    }
    // Bytes after the first newline are dropped.
    answer.resize(answer.find('\n'));
    return true;
}

} // namespace KivModemSim
