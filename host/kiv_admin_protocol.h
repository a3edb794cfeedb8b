#ifndef KIV_HOST_KIV_ADMIN_PROTOCOL_H
#define KIV_HOST_KIV_ADMIN_PROTOCOL_H

#include <sys/types.h>

#include <string>

// The admin socket of kiv_host: a stream socket beside the service socket. A peer sends one
// request line ("status", "capture on", "capture off") and reads one JSON object until the
// host closes the connection.
namespace KivAdmin {

constexpr size_t MAX_REQUEST_LEN = 64;
constexpr size_t MAX_REPLY_LEN = 1 << 20;
constexpr int IO_TIMEOUT_MS = 5000;

// <name>.admin.sock for <name>.sock, else <path>.admin.
std::string AdminSocketPath(const std::string &serviceSocket);

// Only the host's own user and root may use the admin socket.
inline bool PeerAllowed(uid_t peer, uid_t own)
{
    return peer == own || peer == 0;
}

// Sends request and reads the reply; false with error set when the host cannot be reached or
// closes without a reply.
bool Request(const std::string &adminSocket, const std::string &request, std::string &reply, std::string &error);

} // namespace KivAdmin

#endif
