/*
 * Session: the watch over parked connections, those nobody reads for the moment (their reader
 * serves a request it read, or a caller read its own reply and returned). Arming and disarming
 * cost a system call and wake no thread; only a frame (or the close) arriving while a connection
 * is parked wakes the watch thread, which hands the connection to a reader. One thread for the
 * process, started with the first arming.
 */
#ifndef KIV_PLATFORM_IPC_READ_WATCH_H
#define KIV_PLATFORM_IPC_READ_WATCH_H

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace OHOS {

class IpcConnection;

class IpcReadWatch {
public:
    static IpcReadWatch &Get();

    // Reports connection once (IpcConnection::OnParkedReadable) when fd is readable or closed.
    // Called with the connection's read lock held, as Disarm, so that the two keep their order.
    bool Arm(const std::shared_ptr<IpcConnection> &connection, int fd, uint64_t token);
    void Disarm(int fd, uint64_t token);
    // The connection is going away: no report reaches it any more.
    void Forget(uint64_t token);
    // Ends the watch thread (never from it); the next arming starts it again.
    void Stop();

private:
    IpcReadWatch() = default;
    // Called with m_mutex held.
    bool EnsureRunning();
    void Run();
    // A forked child inherits neither the thread nor, usefully, the epoll instance.
    static void ForgetAfterFork();

    std::mutex m_mutex;
    int m_epollFd = -1;
    int m_stopFd = -1;
    bool m_running = false;
    pthread_t m_thread {};
    std::map<uint64_t, std::weak_ptr<IpcConnection>> m_watched;
};

} // namespace OHOS

#endif
