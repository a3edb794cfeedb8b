/*
 * The kernel channel socket. On a device this is a generic netlink socket; on Linux, when
 * $KIV_GENL_EMULATOR names a Unix datagram socket, an AF_UNIX datagram socket (autobound to an
 * abstract address) that carries the same bytes to and from that socket instead.
 */
#ifndef KIV_PLATFORM_KERNEL_SOCKET_H
#define KIV_PLATFORM_KERNEL_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace KivPlatform {

constexpr const char *KERNEL_EMULATOR_ENV = "KIV_GENL_EMULATOR";

// Where a received datagram came from.
enum class KernelPeer : int {
    KERNEL = 0,  // netlink port id 0, or the emulator's socket in emulation
    FOREIGN = 1, // any other sender
};

// Opens the socket: socket(AF_NETLINK, SOCK_RAW, protocol), or the emulation socket when
// $KIV_GENL_EMULATOR is set (read once, here). -1 with errno on failure.
int KernelSocketCreate(int protocol);

// Binds the socket: netlink port id portId, groups 0; in emulation an autobound abstract
// address (portId is then only carried in the message heads). 0 or -1 with errno.
int KernelSocketBind(int fd, uint32_t portId);

// One datagram to the kernel (netlink port id 0) or the emulator. Bytes sent or -1 with errno.
ssize_t KernelSocketSend(int fd, const void *data, size_t len);

// One datagram of at most size bytes; peer tells who sent it. Bytes received or -1 with errno.
ssize_t KernelSocketRecv(int fd, void *buf, size_t size, KernelPeer &peer);

// True when fd was opened in emulation.
bool KernelSocketIsEmulated(int fd);

// Closes fd and forgets its emulation target.
int KernelSocketClose(int fd);

} // namespace KivPlatform

#endif
