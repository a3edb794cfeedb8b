/*
 * Opens, sets up and uses Unix domain sockets that keep message boundaries. Listen turns a path
 * into an address, makes the directory, clears a leftover socket file and only then binds; Connect
 * shares the address step and also serves Listen as a probe for a live service. Send and Receive
 * then move one whole message per call. No state is kept here: the caller owns a returned
 * descriptor and closes it, and failures come back as -1 or false.
 */
#include "ipc_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc_log.h"
#include "ipc_types.h"
#include "securec.h"

namespace OHOS {
namespace IpcSocket {

namespace {
bool MakeAddress(const std::string &path, sockaddr_un &addr)
{
    if (memset_s(&addr, sizeof(addr), 0, sizeof(addr)) != EOK) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    // The terminator must fit too: with the 108-byte sun_path of Linux, the longest accepted path
    // has 107 characters.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        IPC_LOGE("socket path is empty or too long: %s", path.c_str());
        return false;
    }
    return memcpy_s(addr.sun_path, sizeof(addr.sun_path), path.c_str(), path.size() + 1) == EOK;
}

// Creates the socket's directory and any missing parent, each 0750.
bool EnsureDirectory(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return true;
    }
    std::string dir = path.substr(0, slash);
    // Walks the separators from left to right so a parent exists before its child: for
    // /run/kiv/ipc.sock it makes /run, then /run/kiv, where find returns npos, substr takes all of
    // dir and the loop ends. The search starts at 1 to skip a leading slash.
    for (size_t at = dir.find('/', 1); ; at = dir.find('/', at + 1)) {
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
            IPC_LOGE("cannot create socket directory %s: %s", part.c_str(), strerror(errno));
            return false;
        }
        if (at == std::string::npos) {
            break;
        }
    }
    struct stat st {};
    // mkdir reports EEXIST for a plain file of that name as well, so the type is checked here.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        IPC_LOGE("socket directory %s is not a directory", dir.c_str());
        return false;
    }
    return true;
}

// Replaces a leftover socket file, never anything else.
bool RemoveStaleSocket(const std::string &path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path is refused below even if it
    // leads to a socket. A missing file is the normal first start.
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISSOCK(st.st_mode)) {
        IPC_LOGE("%s exists and is not a socket", path.c_str());
        return false;
    }
    // A socket file outlives the process that bound it, so its presence does not show that a
    // service still runs; a successful connect does.
    int probe = Connect(path);
    if (probe >= 0) {
        close(probe);
        IPC_LOGE("a service already listens on %s", path.c_str());
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}
} // namespace

int Listen(const std::string &path)
{
    sockaddr_un addr {};
    if (!MakeAddress(path, addr) || !EnsureDirectory(path) || !RemoveStaleSocket(path)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        IPC_LOGE("socket failed: %s", strerror(errno));
        return -1;
    }
    // Bind under a umask that leaves the socket no wider than 0660, then set it exactly.
    mode_t old = umask(0117);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old);
    // The mode is final before listen, because clients cannot connect until then.
    if (rc != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, 64) != 0) {
        IPC_LOGE("cannot listen on %s: %s", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int Connect(const std::string &path)
{
    sockaddr_un addr {};
    if (!MakeAddress(path, addr)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        IPC_LOGE("socket failed: %s", strerror(errno));
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // close may change errno, so the connect error is put back for the caller.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool Configure(int fd, int sendWaitSeconds, int receiveWaitSeconds)
{
    // The kernel doubles these; a frame must fit in the send buffer in one piece.
    int size = static_cast<int>(IPC_MAX_FRAME_SIZE) * 2;
    // A zero timeval means no time limit, so a wait of 0 seconds blocks.
    timeval wait {sendWaitSeconds, 0};
    timeval receiveWait {receiveWaitSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveWait, sizeof(receiveWait)) != 0) {
        IPC_LOGE("socket options failed: %s", strerror(errno));
        return false;
    }
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool PeerCredentials(int fd, pid_t &pid, uid_t &uid)
{
    ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        IPC_LOGE("SO_PEERCRED failed: %s", strerror(errno));
        return false;
    }
    pid = cred.pid;
    uid = cred.uid;
    return true;
}

bool Send(int fd, const uint8_t *head, size_t headSize, const uint8_t *payload, size_t payloadSize)
{
    iovec iov[2] = {{const_cast<uint8_t *>(head), headSize}, {const_cast<uint8_t *>(payload), payloadSize}};
    msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = payloadSize > 0 ? 2 : 1;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, which would by default
        // end the process.
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(headSize + payloadSize);
}

ssize_t Receive(int fd, uint8_t *buf, size_t cap, bool &truncated, bool noWait)
{
    iovec iov {buf, cap};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got;
    do {
        // MSG_TRUNC: the full size of an oversized message, so it can be named and refused.
        got = recvmsg(fd, &msg, MSG_TRUNC | (noWait ? MSG_DONTWAIT : 0));
    } while (got < 0 && errno == EINTR);
    // With cap 4096 and a 5000-byte message, got is 5000 while buf holds the first 4096 bytes. End
    // of stream and errors leave truncated false.
    truncated = got > 0 && ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(got) > cap);
    return got;
}

} // namespace IpcSocket
} // namespace OHOS
