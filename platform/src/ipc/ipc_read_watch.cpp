/*
 * Waits with one thread on an epoll instance for traffic on connections that have no reader. Arm
 * registers or re-enables a descriptor under its connection's token; Run turns a reported token
 * back into a connection through m_watched and calls OnParkedReadable on it. The map holds weak
 * pointers, so being watched does not keep a connection alive. m_mutex guards the map, the
 * descriptors and m_running, and Stop wakes the thread through an eventfd registered beside the
 * connections.
 */
#include "ipc_read_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "ipc_connection.h"
#include "ipc_log.h"

namespace OHOS {

namespace {
// Marks the stop event among the connections' tokens (counted up from 1).
constexpr uint64_t STOP_TOKEN = UINT64_MAX;
// Bounds one batch, not the number of connections: with 20 ready, one wait returns 16 and the next
// the other 4.
constexpr int MAX_EVENTS = 16;
} // namespace

IpcReadWatch &IpcReadWatch::Get()
{
    // Never destroyed, like the runtime core: connections reach it until the process ends.
    static IpcReadWatch *watch = [] {
        IpcReadWatch *created = new IpcReadWatch();
        (void)pthread_atfork(nullptr, nullptr, &IpcReadWatch::ForgetAfterFork);
        return created;
    }();
    return *watch;
}

void IpcReadWatch::ForgetAfterFork()
{
    IpcReadWatch &watch = Get();
    // Another thread of the parent may have held the mutex at the fork, and no thread in the child
    // would ever unlock it, so a new one is built in its place. Closing the descriptors below
    // affects the child's copies only.
    new (&watch.m_mutex) std::mutex();
    if (watch.m_epollFd >= 0) {
        close(watch.m_epollFd);
    }
    if (watch.m_stopFd >= 0) {
        close(watch.m_stopFd);
    }
    watch.m_epollFd = -1;
    watch.m_stopFd = -1;
    watch.m_running = false;
    watch.m_watched.clear();
}

bool IpcReadWatch::EnsureRunning()
{
    if (m_running) {
        return true;
    }
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stop {};
    stop.events = EPOLLIN;
    stop.data.u64 = STOP_TOKEN;
    if (m_epollFd < 0 || m_stopFd < 0 || epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_stopFd, &stop) != 0) {
        IPC_LOGE("read watch cannot start: %s", strerror(errno));
    } else {
        auto start = [](void *watch) -> void * {
            static_cast<IpcReadWatch *>(watch)->Run();
            return nullptr;
        };
        // The caller holds m_mutex and Run begins by taking it, so the new thread waits until
        // m_thread and m_running are set.
        int rc = pthread_create(&m_thread, nullptr, start, this);
        if (rc == 0) {
            pthread_setname_np(m_thread, "kiv_ipc_watch");
            m_running = true;
            return true;
        }
        IPC_LOGE("read watch thread start failed: %s", strerror(rc));
    }
    // Both descriptors return to -1 on failure, so the next arming tries again from the beginning.
    if (m_epollFd >= 0) {
        close(m_epollFd);
    }
    if (m_stopFd >= 0) {
        close(m_stopFd);
    }
    m_epollFd = -1;
    m_stopFd = -1;
    return false;
}

bool IpcReadWatch::Arm(const std::shared_ptr<IpcConnection> &connection, int fd, uint64_t token)
{
    epoll_event event {};
    // EPOLLONESHOT disables the descriptor after one report, so unread data does not wake the
    // thread again and again; each parking has to arm it anew.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = token;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!EnsureRunning()) {
        return false;
    }
    if (epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event) == 0) {
        return true;
    }
    // The connection's first parking registers it.
    if (errno == ENOENT && epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) == 0) {
        // The descriptor can be reported as soon as it is added, but Run needs m_mutex to look up
        // the token, so it finds this entry in place. After Stop the new epoll instance knows no
        // descriptor, and each connection passes through here again.
        m_watched[token] = connection;
        return true;
    }
    IPC_LOGE("read watch cannot arm fd %d: %s", fd, strerror(errno));
    return false;
}

void IpcReadWatch::Disarm(int fd, uint64_t token)
{
    // Left registered without events (a hang-up may still be reported, to be ignored): the next
    // arming is one modification again.
    epoll_event event {};
    event.events = EPOLLONESHOT;
    event.data.u64 = token;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        (void)epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event);
    }
}

void IpcReadWatch::Forget(uint64_t token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watched.erase(token);
}

void IpcReadWatch::Stop()
{
    pthread_t thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            return;
        }
        if (pthread_equal(pthread_self(), m_thread) != 0) {
            IPC_LOGE("read watch: stop from its own thread refused");
            return;
        }
        uint64_t one = 1;
        (void)write(m_stopFd, &one, sizeof(one));
        // The join happens with m_mutex released, because Run takes it for each batch and could
        // otherwise never reach the stop token. The descriptors are closed only after the join, so
        // Run never waits on a closed one.
        thread = m_thread;
    }
    (void)pthread_join(thread, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    close(m_epollFd);
    close(m_stopFd);
    m_epollFd = -1;
    m_stopFd = -1;
    m_running = false;
    m_watched.clear();
}

void IpcReadWatch::Run()
{
    int epollFd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        epollFd = m_epollFd;
    }
    epoll_event events[MAX_EVENTS];
    std::vector<std::shared_ptr<IpcConnection>> ready;
    for (;;) {
        int count = epoll_wait(epollFd, events, MAX_EVENTS, -1);
        if (count < 0 && errno != EINTR) {
            IPC_LOGE("read watch wait failed: %s", strerror(errno));
            return;
        }
        ready.clear();
        {
            // An interrupted wait gives count -1: the loop below is skipped and the thread waits
            // again. A token whose connection was forgotten or destroyed yields null and is passed
            // over.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int i = 0; i < count; ++i) {
                // epoll_event is packed: its token is copied out before a reference is taken.
                uint64_t token = events[i].data.u64;
                if (token == STOP_TOKEN) {
                    return;
                }
                auto it = m_watched.find(token);
                std::shared_ptr<IpcConnection> connection = it != m_watched.end() ? it->second.lock() : nullptr;
                if (connection != nullptr) {
                    ready.push_back(std::move(connection));
                }
            }
        }
        // The callbacks run without m_mutex. Arm is called with a connection's read lock held and
        // then takes m_mutex; a callback needing that read lock under m_mutex would take the two
        // in the opposite order and could deadlock.
        for (const auto &connection : ready) {
            connection->OnParkedReadable();
        }
        // Drops the strong references before the next wait, which has no time limit and would
        // otherwise keep closed connections alive until some other event.
        ready.clear();
    }
}

} // namespace OHOS
