#ifndef KIV_HOST_KIV_HOST_ADMIN_H
#define KIV_HOST_KIV_HOST_ADMIN_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// kiv_host's admin socket (see kiv_admin_protocol.h): mode 0600, and every peer's uid is checked
// (SO_PEERCRED) before its request is read: only the host's own uid and root are served.
class HostAdminServer {
public:
    // The request line without its newline; answers the reply text.
    using Handler = std::function<std::string(const std::string &request)>;

    HostAdminServer() = default;
    ~HostAdminServer();
    HostAdminServer(const HostAdminServer &) = delete;
    HostAdminServer &operator=(const HostAdminServer &) = delete;

    // Replaces a stale socket (the host holds the service socket's lock), binds, sets 0600 and
    // serves on a thread of its own. False with error set.
    bool Start(const std::string &path, Handler handler, std::string &error);
    // Stops serving and removes the socket file. Harmless when not started.
    void Stop();
    // Peers refused so far (another uid).
    uint64_t RefusedCount() const { return m_refused.load(); }

private:
    void Serve();
    void ServeOne(int fd);

    std::string m_path;
    Handler m_handler;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    uid_t m_ownUid = 0;
    std::thread m_thread;
    std::atomic<uint64_t> m_refused {0};
};

#endif
