/*
 * Session: the process-wide part of the runtime. The IPC threads (started on demand) that read
 * the connections and serve incoming requests, the death-notification thread (started with the
 * first death), and every open connection (client ones by socket path).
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
    // Reading a connection: a thread of its own for as long as the task runs.
    bool PostReader(std::function<void()> task);
    // A place among the IPC threads for a request served by the thread that read it.
    bool TryClaimThread();
    void ReleaseThread();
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

    // The IPC threads serving requests at once (readers of connections come beside them).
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
    // Idle threads kept for the next requests: enough for one connection's share.
    IpcThreadPool m_requests {"kiv_ipc", IPC_THREADS, THREADS_PER_CONNECTION};
    IpcThreadPool m_death {"kiv_ipc_death", 1, 1};
};

} // namespace OHOS

#endif
