/*
 * Answers one-line requests on a Unix stream socket, one connection at a time, on a single
 * background thread. Start prepares the socket file and its descriptors, then launches Serve,
 * which waits on the listening socket and on an eventfd; ServeOne checks the peer, reads the line,
 * passes it to the handler and sends back the text it returns. Stop signals the eventfd, joins the
 * thread and only then closes the descriptors and removes the file. Start also calls Stop to undo
 * a half-finished start, so Stop copes with each part being absent.
 */
#include "host/kiv_host_admin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/kiv_admin_protocol.h"

namespace {
constexpr int LISTEN_BACKLOG = 8;

void AdminLog(const std::string &text)
{
    fprintf(stderr, "kiv_host: admin: %s\n", text.c_str());
}

// The host holds the service socket's lock, so a socket here was left by an earlier host.
bool RemoveStale(const std::string &path, std::string &error)
{
    // lstat does not follow links, so a symbolic link here counts as not a socket and is left in
    // place. A path that does not exist is success.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || (error = path + ": " + strerror(errno), false);
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = "cannot use admin socket " + path + ": it exists and is not a socket";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        error = "cannot remove stale admin socket " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Collects bytes until a newline turns up, since a stream may deliver the line in pieces; bytes
// after the newline are dropped. The buffer holds 64 characters plus the newline, so 65 bytes
// without one end the loop and fail.
bool ReadRequest(int fd, std::string &line)
{
    char buf[KivAdmin::MAX_REQUEST_LEN + 1];
    size_t have = 0;
    while (have < sizeof(buf)) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, KivAdmin::IO_TIMEOUT_MS) <= 0) {
            return false;
        }
        ssize_t n = recv(fd, buf + have, sizeof(buf) - have, 0);
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
        void *nl = memchr(buf, '\n', have);
        if (nl != nullptr) {
            line.assign(buf, static_cast<size_t>(static_cast<char *>(nl) - buf));
            return true;
        }
    }
    return false; // longer than any request
}

void SendAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of SIGPIPE; the
        // rest of the reply is then dropped.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}
} // namespace

HostAdminServer::~HostAdminServer()
{
    Stop();
}

bool HostAdminServer::Start(const std::string &path, Handler handler, std::string &error)
{
    sockaddr_un addr {};
    // The path must leave room for a terminating zero: the memcpy below copies none and relies on
    // addr being zeroed.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "admin socket path empty or longer than " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes: " + path;
        return false;
    }
    if (!RemoveStale(path, error)) {
        return false;
    }
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_listenFd < 0 || m_wakeFd < 0) {
        error = std::string("admin socket: ") + strerror(errno);
        Stop();
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    if (bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        error = "cannot bind admin socket " + path + ": " + strerror(errno);
        Stop();
        return false;
    }
    // Recorded only after bind succeeded, so that Stop does not unlink a file this object did not
    // create.
    m_path = path;
    // Until the mode is set the peer check alone keeps others out.
    if (chmod(path.c_str(), 0600) != 0 || listen(m_listenFd, LISTEN_BACKLOG) != 0) {
        error = "cannot serve admin socket " + path + ": " + strerror(errno);
        Stop();
        return false;
    }
    // The uid and the handler are set before the thread exists, because ServeOne reads them there
    // without a lock.
    m_ownUid = geteuid();
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void HostAdminServer::Stop()
{
    if (m_thread.joinable()) {
        uint64_t one = 1;
        if (write(m_wakeFd, &one, sizeof(one)) < 0) {
            AdminLog(std::string("cannot wake the admin thread: ") + strerror(errno));
        }
        // Waits for a request in progress to finish; Serve still uses both descriptors until then.
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = -1;
    }
    if (!m_path.empty()) {
        (void)unlink(m_path.c_str());
        m_path.clear();
    }
}

void HostAdminServer::Serve()
{
    while (true) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int ret = poll(fds, 2, -1);
        if (ret < 0 && errno == EINTR) {
            continue;
        }
        // The wake-up is looked at before the accept, so a stop wins over connections still
        // waiting.
        if (ret < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ServeOne(fd);
        close(fd);
    }
}

void HostAdminServer::ServeOne(int fd)
{
    ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        AdminLog(std::string("peer credentials unavailable, connection refused: ") + strerror(errno));
        m_refused.fetch_add(1);
        return;
    }
    if (!KivAdmin::PeerAllowed(cred.uid, m_ownUid)) {
        AdminLog("refused peer uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid));
        m_refused.fetch_add(1);
        SendAll(fd, "{\"error\":\"permission denied\"}\n");
        return;
    }
    std::string request;
    if (!ReadRequest(fd, request)) {
        SendAll(fd, "{\"error\":\"no request line\"}\n");
        return;
    }
    SendAll(fd, m_handler(request));
}
