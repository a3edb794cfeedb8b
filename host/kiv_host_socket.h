#ifndef KIV_HOST_KIV_HOST_SOCKET_H
#define KIV_HOST_KIV_HOST_SOCKET_H

#include <string>

// The service socket path, claimed before the driver starts: a second host on a busy path must
// fail without starting its driver (its start would switch CHR reporting off under the first).
class HostSocketClaim {
public:
    HostSocketClaim() = default;
    ~HostSocketClaim();
    HostSocketClaim(const HostSocketClaim &) = delete;
    HostSocketClaim &operator=(const HostSocketClaim &) = delete;

    // Creates the socket's folder when missing and holds <path>.lock for the host's lifetime.
    // False with error set when the path is too long, is not a socket, is locked by another host
    // or accepts connections.
    bool Claim(const std::string &path, std::string &error);

private:
    int m_lockFd = -1;
};

#endif
