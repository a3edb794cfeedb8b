// A plain Unix datagram socket standing in for the emulator (or for a foreign sender) in tests.
#ifndef KIV_TESTS_NETLINK_RAW_DGRAM_SOCKET_H
#define KIV_TESTS_NETLINK_RAW_DGRAM_SOCKET_H

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_process.h"

namespace KivTest {

using Bytes = std::vector<uint8_t>;

class RawDgramSocket {
public:
    // Bound to path (a file system path), or autobound when path is empty.
    explicit RawDgramSocket(const std::string &path = std::string()) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        socklen_t len = sizeof(sa_family_t);
        if (!path.empty()) {
            unlink(path.c_str());
            memcpy(addr.sun_path, path.data(), path.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        }
        m_bound = bind(m_fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    }
    ~RawDgramSocket()
    {
        close(m_fd);
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    bool Ok() const { return m_fd >= 0 && m_bound; }
    int Fd() const { return m_fd; }

    // Receives one datagram within timeoutMs; remembers its sender for Reply.
    bool Recv(Bytes &out, int timeoutMs = 2000)
    {
        pollfd p {m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        out.resize(65536);
        m_peerLen = sizeof(m_peer);
        ssize_t n = recvfrom(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&m_peer), &m_peerLen);
        if (n < 0) {
            return false;
        }
        out.resize(static_cast<size_t>(n));
        return true;
    }
    bool Reply(const Bytes &data)
    {
        return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&m_peer), m_peerLen) ==
               static_cast<ssize_t>(data.size());
    }
    // Sends to the socket bound at the local address of fd (e.g. the channel's autobound one).
    bool SendToSocketOf(int fd, const Bytes &data)
    {
        sockaddr_un to {};
        socklen_t toLen = sizeof(to);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&to), &toLen) != 0) {
            return false;
        }
        return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), toLen) ==
               static_cast<ssize_t>(data.size());
    }
    bool SendToPath(const std::string &path, const Bytes &data)
    {
        sockaddr_un to {};
        to.sun_family = AF_UNIX;
        memcpy(to.sun_path, path.data(), path.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), len) ==
               static_cast<ssize_t>(data.size());
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    std::string m_path;
    sockaddr_storage m_peer {};
    socklen_t m_peerLen = 0;
};

inline void Put16(Bytes &b, size_t at, uint16_t v)
{
    if (b.size() < at + 2) {
        b.resize(at + 2);
    }
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 4) {
        b.resize(at + 4);
    }
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint16_t Get16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t Get32(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The generic netlink controller's request for a family's id, as the service sends it.
inline Bytes FamilyRequest(const std::string &name, uint32_t pid = 0)
{
    Bytes b(20, 0);
    Put16(b, 4, 16);
    Put16(b, 6, 1);
    Put32(b, 12, pid);
    b[16] = 3;
    b[17] = 1;
    Put16(b, 20, static_cast<uint16_t>(name.size() + 5));
    Put16(b, 22, 2);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    Put32(b, 0, static_cast<uint32_t>(b.size()));
    return b;
}

// A temporary directory for socket files, removed with its content when the object goes.
class TempDir : public KivTestProcess::TempDir {
public:
    TempDir() : KivTestProcess::TempDir("kiv_nl") {}
};

} // namespace KivTest

#endif
