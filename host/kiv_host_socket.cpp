/*
 * Claims a Unix socket path for one host process. The path's length is checked first, then missing
 * folders are made, a lock file beside the path is locked, and last the path itself is probed for
 * a live server. The probe runs under the lock, so two hosts starting together cannot both pass
 * it. The claim lasts as long as the object that holds the lock's descriptor.
 */
#include "host/kiv_host_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
bool MakeParentDirs(const std::string &path, std::string &error)
{
    // Starts at 1 to skip a leading slash and stops at the last one: "/run/kiv/a.sock" makes
    // "/run" and "/run/kiv", never the socket's own name.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') {
            continue;
        }
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// True when a server accepts connections on path.
bool Listening(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Needs path shorter than sun_path, which Claim has checked; the zeroed addr supplies the
    // terminator.
    memcpy(addr.sun_path, path.data(), path.size());
    bool busy = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return busy;
}

bool CheckExisting(const std::string &path, std::string &error)
{
    struct stat st {};
    // lstat does not follow links, so a symlink is refused below even when it points to a socket.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = "cannot use socket " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = "cannot use socket " + path + ": it exists and is not a socket";
        return false;
    }
    if (Listening(path)) {
        error = "socket " + path + " is in use by another service";
        return false;
    }
    return true; // left by a host that ended without removing it
}
} // namespace

HostSocketClaim::~HostSocketClaim()
{
    // Closing the descriptor drops the lock; the lock file itself stays on disk.
    if (m_lockFd >= 0) {
        close(m_lockFd);
    }
}

bool HostSocketClaim::Claim(const std::string &path, std::string &error)
{
    sockaddr_un addr {};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "cannot use socket " + path + ": path empty or longer than " +
                std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
        return false;
    }
    if (!MakeParentDirs(path, error)) {
        return false;
    }
    std::string lockPath = path + ".lock";
    // O_CLOEXEC keeps the descriptor out of executed child programs, which would otherwise hold
    // the lock after the host ends.
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + lockPath + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno.
        int err = errno;
        close(fd);
        error = (err == EWOULDBLOCK) ? "socket " + path + " is in use by another host (" + lockPath + " is locked)"
                                     : "cannot lock " + lockPath + ": " + strerror(err);
        return false;
    }
    if (!CheckExisting(path, error)) {
        close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}
