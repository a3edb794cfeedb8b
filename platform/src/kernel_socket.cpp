/*
 * Gives callers one message interface to the kernel over netlink, or to an emulator over a Unix
 * socket when an environment variable names one. KernelSocketCreate makes that choice once per
 * descriptor and records the emulator's address in a map guarded by a mutex; bind, send and
 * receive look the descriptor up there to pick their address family. Descriptors must therefore be
 * closed through KernelSocketClose, which drops the entry.
 */
#include "kernel_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace KivPlatform {
namespace {

// The emulator's address per emulation socket, fixed when the socket is created.
struct EmulatorTarget {
    sockaddr_un addr {};
    socklen_t len = 0;
};

std::mutex g_targetMutex;
std::map<int, EmulatorTarget> g_targets;

// "@name" is an abstract address, anything else a file system path.
bool MakeUnixAddress(const char *path, EmulatorTarget &target)
{
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof(target.addr.sun_path)) {
        return false;
    }
    target.addr.sun_family = AF_UNIX;
    memcpy(target.addr.sun_path, path, n);
    // An abstract name is ended by its length, not by a terminator: "@kiv" gives the offset of
    // sun_path plus 4, counting the NUL that replaces the '@'. A path adds one for its terminator.
    if (path[0] == '@') {
        target.addr.sun_path[0] = '\0';
        target.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    } else {
        target.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    }
    return true;
}

bool LookUpTarget(int fd, EmulatorTarget &target)
{
    std::lock_guard<std::mutex> lock(g_targetMutex);
    auto it = g_targets.find(fd);
    if (it == g_targets.end()) {
        return false;
    }
    // Copied out, so the caller can use the address after the lock is gone.
    target = it->second;
    return true;
}

bool SameUnixAddress(const sockaddr_un &from, socklen_t fromLen, const EmulatorTarget &target)
{
    size_t base = offsetof(sockaddr_un, sun_path);
    // A length that ends at or before sun_path means a sender without a name, which matches no
    // target.
    if (fromLen <= base || from.sun_family != AF_UNIX) {
        return false;
    }
    if (target.addr.sun_path[0] == '\0') {
        // Abstract names may contain NUL bytes, so length and raw bytes are compared instead of
        // strings.
        return fromLen == target.len && memcmp(from.sun_path, target.addr.sun_path, fromLen - base) == 0;
    }
    // Path names: the reported length may or may not count the terminator.
    size_t fromChars = strnlen(from.sun_path, fromLen - base);
    return strncmp(from.sun_path, target.addr.sun_path, sizeof(target.addr.sun_path)) == 0 &&
           fromChars == strlen(target.addr.sun_path);
}

} // namespace

int KernelSocketCreate(int protocol)
{
    const char *emulator = getenv(KERNEL_EMULATOR_ENV);
    if (emulator == nullptr || emulator[0] == '\0') {
        return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    }
    EmulatorTarget target;
    if (!MakeUnixAddress(emulator, target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_targetMutex);
    g_targets[fd] = target;
    return fd;
}

int KernelSocketBind(int fd, uint32_t portId)
{
    // An emulated socket needs a name of its own so that the emulator has an address to answer;
    // portId is not used then.
    if (KernelSocketIsEmulated(fd)) {
        // Only the family: the kernel picks a unique abstract name.
        sockaddr_un self {};
        self.sun_family = AF_UNIX;
        return bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t));
    }
    sockaddr_nl self {};
    self.nl_family = AF_NETLINK;
    self.nl_pid = portId;
    self.nl_groups = 0;
    return bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self));
}

ssize_t KernelSocketSend(int fd, const void *data, size_t len)
{
    EmulatorTarget target;
    if (LookUpTarget(fd, target)) {
        return sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&target.addr), target.len);
    }
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    kernel.nl_pid = 0;
    kernel.nl_groups = 0;
    return sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
}

ssize_t KernelSocketRecv(int fd, void *buf, size_t size, KernelPeer &peer)
{
    // Stays FOREIGN unless the sender's address matches, also when the receive fails. The message
    // is returned either way, so the caller has to look at peer.
    peer = KernelPeer::FOREIGN;
    sockaddr_storage from {};
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n < 0) {
        return n;
    }
    EmulatorTarget target;
    if (LookUpTarget(fd, target)) {
        if (SameUnixAddress(reinterpret_cast<const sockaddr_un &>(from), fromLen, target)) {
            peer = KernelPeer::KERNEL;
        }
        return n;
    }
    const auto &nl = reinterpret_cast<const sockaddr_nl &>(from);
    // Netlink port 0 is the kernel; a message from another process carries a nonzero port.
    if (fromLen >= sizeof(sockaddr_nl) && nl.nl_family == AF_NETLINK && nl.nl_pid == 0) {
        peer = KernelPeer::KERNEL;
    }
    return n;
}

bool KernelSocketIsEmulated(int fd)
{
    std::lock_guard<std::mutex> lock(g_targetMutex);
    return g_targets.count(fd) != 0;
}

int KernelSocketClose(int fd)
{
    {
        std::lock_guard<std::mutex> lock(g_targetMutex);
        // Erased before close: once closed, the number may be reused at once by another thread's
        // KernelSocketCreate, and a later erase would drop that new entry.
        g_targets.erase(fd);
    }
    return close(fd);
}

} // namespace KivPlatform
