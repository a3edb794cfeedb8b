/*
 * Carries one admin request to a running host over a Unix stream socket and collects its answer.
 * The admin socket's path is derived from the service socket's path. Each request opens its own
 * connection, sends one newline-ended line, then reads until the peer closes, the size bound is
 * reached or a wait times out. Failures return false with the reason in the error string.
 */
#include "host/kiv_admin_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KivAdmin {
namespace {
constexpr const char *SOCK_SUFFIX = ".sock";

bool WaitFd(int fd, short events)
{
    pollfd p {fd, events, 0};
    int ret = 0;
    do {
        ret = poll(&p, 1, IO_TIMEOUT_MS);
    } while (ret < 0 && errno == EINTR);
    // An error or hang-up also makes poll return above 0, so the caller's recv is what finds out
    // which it was.
    return ret > 0;
}
} // namespace

std::string AdminSocketPath(const std::string &serviceSocket)
{
    size_t suffix = strlen(SOCK_SUFFIX);
    // "/run/kiv.sock" becomes "/run/kiv.admin.sock", while "/run/kiv" becomes "/run/kiv.admin".
    // The strict > leaves a bare ".sock" to the second form.
    if (serviceSocket.size() > suffix && serviceSocket.compare(serviceSocket.size() - suffix, suffix, SOCK_SUFFIX) == 0) {
        return serviceSocket.substr(0, serviceSocket.size() - suffix) + ".admin.sock";
    }
    return serviceSocket + ".admin";
}

bool Request(const std::string &adminSocket, const std::string &request, std::string &reply, std::string &error)
{
    sockaddr_un addr {};
    // >= keeps one byte for the terminating NUL, which the zeroed addr supplies since memcpy
    // copies none.
    if (adminSocket.empty() || adminSocket.size() >= sizeof(addr.sun_path)) {
        error = "admin socket path empty or too long: " + adminSocket;
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, adminSocket.data(), adminSocket.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        error = "cannot reach kiv_host on " + adminSocket + ": " + strerror(errno);
        close(fd);
        return false;
    }
    std::string line = request + "\n";
    // A host that refuses the peer answers before reading: its reply is read all the same.
    ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    int sendErr = errno;
    if (sent != static_cast<ssize_t>(line.size()) && sendErr != EPIPE && sendErr != ECONNRESET) {
        error = "cannot send to " + adminSocket + ": " + strerror(sendErr);
        close(fd);
        return false;
    }
    reply.clear();
    char buf[4096];
    // The bound is tested before each read, so a reply can pass it by up to one buffer less a
    // byte. The timeout likewise applies to each wait, not to the whole reply.
    while (reply.size() < MAX_REPLY_LEN) {
        if (!WaitFd(fd, POLLIN)) {
            error = "no reply from kiv_host on " + adminSocket;
            close(fd);
            return false;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (reply.empty()) {
        error = "kiv_host on " + adminSocket + " closed without a reply";
        return false;
    }
    return true;
}

} // namespace KivAdmin
