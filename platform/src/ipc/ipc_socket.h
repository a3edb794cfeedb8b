/* Transport socket: AF_UNIX SOCK_SEQPACKET listen/connect, buffer sizing, one frame per message. */
#ifndef KIV_PLATFORM_IPC_SOCKET_H
#define KIV_PLATFORM_IPC_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace OHOS {
namespace IpcSocket {

// Directory 0750 (created if missing), stale socket replaced, socket 0660. -1 on failure (logged).
int Listen(const std::string &path);
int Connect(const std::string &path);
// Buffers sized for the frame limit, a bounded send wait, a blocking receive that returns (EAGAIN)
// after receiveWaitSeconds (0: it waits for a frame), close-on-exec.
bool Configure(int fd, int sendWaitSeconds, int receiveWaitSeconds = 0);
bool PeerCredentials(int fd, pid_t &pid, uid_t &uid);
// Sends head and payload as one message; false on failure (errno kept).
bool Send(int fd, const uint8_t *head, size_t headSize, const uint8_t *payload, size_t payloadSize);
// One message into buf: its full size (which may exceed cap: truncated), 0 at end of stream, -1 on error
// (EAGAIN when noWait and nothing is there).
ssize_t Receive(int fd, uint8_t *buf, size_t cap, bool &truncated, bool noWait = false);

} // namespace IpcSocket
} // namespace OHOS

#endif
