/*
 * Session: the process-wide part of the runtime. The IPC threads that serve incoming requests,
 * the death-notification thread, and every open connection (client ones by socket path).
 */
#ifndef KIV_PLATFORM_IPC_RUNTIME_CORE_H
#define KIV_PLATFORM_IPC_RUNTIME_CORE_H

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ipc_thread_pool.h"
#include "iremote_object.h"

namespace OHOS {

class IpcConnection;

class IpcRuntimeCore {
public:
    static IpcRuntimeCore &Get();

    // Registers and starts a connection over fd (threads started on first use).
    std::shared_ptr<IpcConnection> Open(int fd, const sptr<IRemoteObject> &service, const void *owner);
    bool PostRequest(std::function<void()> task);
    // Queues the connection's death notification; it is forgotten afterwards.
    void PostDeath(const std::shared_ptr<IpcConnection> &connection);
    // The client connection for path, connecting when there is none alive.
    std::shared_ptr<IpcConnection> ClientConnection(const std::string &path);
    // Closes the connections of owner (every one for null) and waits for their notifications.
    void CloseAll(const void *owner);
    void Shutdown();
    // Connections of owner not yet through their death notification.
    size_t CountOwned(const void *owner);
    void SetClosedListener(std::function<void(uint64_t)> listener);

    static constexpr size_t IPC_THREADS = 16;
    // The IPC threads one connection may occupy at once.
    static constexpr size_t THREADS_PER_CONNECTION = IPC_THREADS / 4;

private:
    IpcRuntimeCore() = default;
    bool EnsureThreads();

    // Serialises connecting, so that one process makes one connection per path.
    std::mutex m_clientMutex;
    std::mutex m_mutex;
    std::condition_variable m_gone;
    std::set<std::shared_ptr<IpcConnection>> m_connections;
    std::map<std::string, std::shared_ptr<IpcConnection>> m_clients;
    std::function<void(uint64_t)> m_closedListener;
    IpcThreadPool m_requests {"kiv_ipc"};
    IpcThreadPool m_death {"kiv_ipc_death"};
};

} // namespace OHOS

#endif
