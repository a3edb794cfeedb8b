/*
 * Keeps the process's open connections and the threads that serve them. Open registers a
 * connection in m_connections, which holds it until the task queued by PostDeath has run its
 * notifications and erased it. CloseAll closes connections and waits on m_gone for those erasures.
 * m_mutex guards the collections and the listener; m_clientMutex, taken before it, is held across
 * a whole client connect.
 */
#include "ipc_runtime_core.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "ipc_connection.h"
#include "ipc_log.h"
#include "ipc_read_watch.h"
#include "ipc_socket.h"
#include "message_option.h"

namespace OHOS {

IpcRuntimeCore &IpcRuntimeCore::Get()
{
    // Never destroyed: proxies held by other static objects still reach it at exit.
    static IpcRuntimeCore *core = new IpcRuntimeCore();
    return *core;
}

bool IpcRuntimeCore::EnsureThreads()
{
    return m_requests.Start() && m_death.Start();
}

std::shared_ptr<IpcConnection> IpcRuntimeCore::Open(int fd, const sptr<IRemoteObject> &service, const void *owner)
{
    if (!IpcSocket::Configure(fd, MessageOption::TF_WAIT_TIME, IpcConnection::OWN_READ_SLICE_SECONDS) ||
        !EnsureThreads()) {
        close(fd);
        return nullptr;
    }
    std::shared_ptr<IpcConnection> connection = IpcConnection::Create(fd, service, owner);
    if (connection == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Registered before Start: a connection that died at once could otherwise be erased first
        // and inserted afterwards, and would then never leave the set.
        m_connections.insert(connection);
    }
    connection->Start();
    return connection;
}

bool IpcRuntimeCore::PostRequest(std::function<void()> task)
{
    return m_requests.Post(std::move(task));
}

bool IpcRuntimeCore::PostReader(std::function<void()> task)
{
    // The flag sets readers apart: they may run as long as the connection does and must not use up
    // the places for requests.
    return m_requests.Post(std::move(task), true);
}

bool IpcRuntimeCore::TryClaimThread()
{
    return m_requests.TryClaim();
}

void IpcRuntimeCore::ReleaseThread()
{
    m_requests.Release();
}

void IpcRuntimeCore::PostDeath(const std::shared_ptr<IpcConnection> &connection)
{
    auto finish = [this, connection] {
        connection->RunDeath();
        std::function<void(uint64_t)> listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Copied so that the listener runs without m_mutex and may call back into this class.
            listener = m_closedListener;
        }
        if (listener) {
            listener(connection->GetToken());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.erase(connection);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            // Compared by connection, not by path: if the path already leads to a newer
            // connection, that entry stays.
            it = (it->second == connection) ? m_clients.erase(it) : std::next(it);
        }
        m_gone.notify_all();
    };
    if (!m_death.Post(finish)) {
        IPC_LOGE("death-notification thread not running, notifying inline");
        // Runs on another thread because the caller may hold m_mutex, as CloseAll does around
        // Close, and finish locks it too.
        std::thread(finish).detach();
    }
}

std::shared_ptr<IpcConnection> IpcRuntimeCore::ClientConnection(const std::string &path)
{
    std::lock_guard<std::mutex> guard(m_clientMutex);
    {
        // m_mutex is held only for the lookup, since Open locks it again. A dead connection still
        // in the map is passed over and its entry replaced below.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_clients.find(path);
        if (it != m_clients.end() && it->second->IsAlive()) {
            return it->second;
        }
    }
    int fd = IpcSocket::Connect(path);
    if (fd < 0) {
        IPC_LOGE("cannot connect to %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    std::shared_ptr<IpcConnection> connection = Open(fd, nullptr, nullptr);
    if (connection != nullptr) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients[path] = connection;
    }
    return connection;
}

void IpcRuntimeCore::CloseAll(const void *owner)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Also serves as the wait's condition, so a connection opened for this owner in the meantime
    // prolongs the wait; IpcServerImpl::Stop therefore ends its accept thread first.
    auto matches = [this, owner] {
        std::vector<std::shared_ptr<IpcConnection>> found;
        for (const auto &connection : m_connections) {
            if (owner == nullptr || connection->GetOwner() == owner) {
                found.push_back(connection);
            }
        }
        return found;
    };
    for (const auto &connection : matches()) {
        connection->Close();
    }
    // Bounded: a recipient that never returns must not keep the caller forever.
    m_gone.wait_for(lock, std::chrono::seconds(MessageOption::TF_WAIT_TIME), [&] { return matches().empty(); });
}

size_t IpcRuntimeCore::CountOwned(const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const auto &connection : m_connections) {
        // Null is no wildcard here, unlike in CloseAll: it counts the connections without an
        // owner, which are the client ones.
        count += connection->GetOwner() == owner ? 1 : 0;
    }
    return count;
}

void IpcRuntimeCore::SetClosedListener(std::function<void(uint64_t)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closedListener = std::move(listener);
}

void IpcRuntimeCore::Shutdown()
{
    // Connections go first, while the death thread still runs to notify their recipients; the
    // watch stops before the pool that would read for it.
    CloseAll(nullptr);
    IpcReadWatch::Get().Stop();
    m_requests.Stop();
    m_death.Stop();
}

} // namespace OHOS
