/*
 * Publishes a dispatch function on a socket and connects clients to such a service. Start opens
 * the listening socket and runs AcceptLoop on its own thread; each accepted descriptor goes to
 * Admit and from there to IpcRuntimeCore, with the server as owner. Admit counts and Stop closes
 * connections by that owner, so other connections in the process are left alone. On the client
 * side, Connect finds or makes the connection for a path and returns the proxy for handle 0.
 */
#include "ipc_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipc_connection.h"
#include "ipc_log.h"
#include "ipc_runtime_core.h"
#include "ipc_socket.h"
#include "ipc_types.h"
#include "iremote_stub.h"

namespace OHOS {

namespace {
// Handle 0 of the host: every request goes to the published dispatch function.
class DispatchObject : public IPCObjectStub {
public:
    explicit DispatchObject(IpcDispatchFunc dispatch) : m_dispatch(std::move(dispatch)) {}
    int32_t OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) override
    {
        return m_dispatch(code, data, reply, option);
    }

private:
    IpcDispatchFunc m_dispatch;
};
} // namespace

// Holds the state of one server. The accept thread reads m_listenFd, m_wakePipe, m_path and
// m_service without a lock, so they are set before it starts and changed again only after it has
// been joined; the two atomics may be used while it runs.
class IpcServerImpl {
public:
    bool Start(const std::string &path, IpcDispatchFunc dispatch);
    void Stop();
    bool IsRunning() const { return m_running.load(); }
    void SetMaxConnections(size_t maxConnections) { m_maxConnections.store(maxConnections); }

private:
    void Admit(int fd);

    void AcceptLoop();

    std::string m_path;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_acceptThread;
    std::atomic<bool> m_running {false};
    std::atomic<size_t> m_maxConnections {IpcServer::DEFAULT_MAX_CONNECTIONS};
    sptr<IRemoteObject> m_service;
};

bool IpcServerImpl::Start(const std::string &path, IpcDispatchFunc dispatch)
{
    if (m_running.load()) {
        IPC_LOGE("IPC server already running on %s", m_path.c_str());
        return false;
    }
    if (!dispatch) {
        IPC_LOGE("IPC server needs a dispatch function");
        return false;
    }
    m_service = sptr<IRemoteObject>(new (std::nothrow) DispatchObject(std::move(dispatch)));
    if (m_service == nullptr) {
        IPC_LOGE("IPC server: dispatch object allocation failed");
        return false;
    }
    // The pipe exists to end the accept thread's poll, which has no timeout. It is made before the
    // socket, so a failed Listen has to close both of its ends.
    if (pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        IPC_LOGE("IPC server: pipe failed: %s", strerror(errno));
        return false;
    }
    m_listenFd = IpcSocket::Listen(path);
    if (m_listenFd < 0) {
        close(m_wakePipe[0]);
        close(m_wakePipe[1]);
        m_wakePipe[0] = m_wakePipe[1] = -1;
        return false;
    }
    m_path = path;
    m_running.store(true);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    IPC_LOGI("IPC server listening on %s", path.c_str());
    return true;
}

void IpcServerImpl::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The wake pipe is looked at before the listening socket, so once Stop has written to it a
        // client that is also waiting is not accepted.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These three are ordinary: an interrupted call, no client waiting after all, or a
            // client that gave up before it was accepted.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                IPC_LOGE("accept on %s failed: %s", m_path.c_str(), strerror(errno));
            }
            continue;
        }
        Admit(fd);
    }
}

// Beyond the bound a newcomer is turned away at once; those already connected keep everything.
void IpcServerImpl::Admit(int fd)
{
    size_t open = IpcRuntimeCore::Get().CountOwned(this);
    // A closed connection still counts until its death notification has finished. With a limit of
    // 2 and two such connections, a third client is refused; a limit of 0 refuses everyone. Only
    // the accept thread calls Admit, so no other admission of this server slips in between the
    // count and Open.
    if (open >= m_maxConnections.load()) {
        pid_t pid = -1;
        uid_t uid = 0;
        (void)IpcSocket::PeerCredentials(fd, pid, uid);
        IPC_LOGE("connection from pid %d refused: %zu connections open, at most %zu", static_cast<int>(pid), open,
                 m_maxConnections.load());
        close(fd);
        return;
    }
    // Open takes over the descriptor, also when it fails, so it is not closed here.
    std::shared_ptr<IpcConnection> connection = IpcRuntimeCore::Get().Open(fd, m_service, this);
    if (connection != nullptr) {
        IPC_LOGI("client pid %d connected", static_cast<int>(connection->GetPeerPid()));
    }
}

void IpcServerImpl::Stop()
{
    // The exchange lets one caller through: a repeated Stop, such as the destructor's after an
    // explicit one, returns here.
    if (!m_running.exchange(false)) {
        return;
    }
    char wake = 1;
    if (write(m_wakePipe[1], &wake, 1) != 1) {
        IPC_LOGE("IPC server: wake write failed: %s", strerror(errno));
    }
    if (m_acceptThread.joinable()) {
        // The join comes before the descriptors are closed, since the thread polls them, and
        // before CloseAll, so that no connection is admitted after the others were told to close.
        m_acceptThread.join();
    }
    close(m_listenFd);
    close(m_wakePipe[0]);
    close(m_wakePipe[1]);
    m_listenFd = m_wakePipe[0] = m_wakePipe[1] = -1;
    unlink(m_path.c_str());
    IpcRuntimeCore::Get().CloseAll(this);
    m_service = nullptr;
    IPC_LOGI("IPC server on %s stopped", m_path.c_str());
}

IpcServer::IpcServer() : m_impl(new (std::nothrow) IpcServerImpl())
{
}

IpcServer::~IpcServer()
{
    // Ends the accept thread before m_impl goes: destroying a std::thread that is still joinable
    // terminates the process.
    Stop();
}

bool IpcServer::Start(const std::string &socketPath, IpcDispatchFunc dispatch)
{
    if (m_impl == nullptr) {
        IPC_LOGE("IPC server allocation failed");
        return false;
    }
    return m_impl->Start(socketPath, std::move(dispatch));
}

void IpcServer::Stop()
{
    if (m_impl != nullptr) {
        m_impl->Stop();
    }
}

void IpcServer::SetMaxConnections(size_t maxConnections)
{
    if (m_impl != nullptr) {
        m_impl->SetMaxConnections(maxConnections);
    }
}

bool IpcServer::IsRunning() const
{
    return m_impl != nullptr && m_impl->IsRunning();
}

sptr<IRemoteObject> IpcClient::Connect(const std::string &socketPath)
{
    std::shared_ptr<IpcConnection> connection = IpcRuntimeCore::Get().ClientConnection(socketPath);
    if (connection == nullptr) {
        return nullptr;
    }
    // Repeated calls for one path share its connection while that is alive. The proxy holds the
    // connection, so the caller has to keep nothing else.
    return connection->GetProxy(0);
}

std::string DefaultServiceSocketPath()
{
    // A variable set to an empty string counts as unset. KIV_SERVICE_SOCKET is taken as the whole
    // path, while XDG_RUNTIME_DIR is only the base: /run/user/1000 gives
    // /run/user/1000/kiv/kiv_interface.sock, and with neither set the result is
    // /run/kiv/kiv_interface.sock.
    const char *socket = getenv("KIV_SERVICE_SOCKET");
    if (socket != nullptr && socket[0] != '\0') {
        return socket;
    }
    const char *runtimeDir = getenv("XDG_RUNTIME_DIR");
    std::string base = (runtimeDir != nullptr && runtimeDir[0] != '\0') ? runtimeDir : "/run";
    return base + "/kiv/kiv_interface.sock";
}

void IpcSetConnectionClosedListener(IpcConnectionClosedFunc listener)
{
    // There is one listener for the process: a new one replaces the last, and an empty function
    // turns the reports off. It gets the connection's token after the death recipients have run.
    IpcRuntimeCore::Get().SetClosedListener(std::move(listener));
}

void IpcShutdown()
{
    IpcRuntimeCore::Get().Shutdown();
}

} // namespace OHOS
