/*
 * Supplies the simulator's event loop and its two endpoints, a Unix datagram socket and a
 * pseudo-terminal. The loop polls the watched descriptors on one thread, calls their tasks, then
 * runs the due timers; a pipe wakes it when another thread adds a timer or stops it. The endpoints
 * are non-blocking and expose their descriptors through Fd(), so an owner can watch them and read
 * when called. Open the loop before Start, and stop it before closing descriptors it still
 * watches.
 */
#include "sim_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace KivModemSim {
namespace {
constexpr size_t DATAGRAM_MAX = 65536;
constexpr size_t AMC_READ_MAX = 8192;
// Together with the pause below this bounds the wait in Send: 20000 tries of 100 microseconds are
// at least 2 seconds.
constexpr int SEND_RETRY_MAX = 20000;
constexpr useconds_t SEND_RETRY_US = 100;
constexpr int SOCKET_BUFFER = 1 << 20;

// Resets the caller's variable to -1, so closing twice is harmless and cannot hit a descriptor
// number that has been reused.
void CloseFd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}
} // namespace

// Fills addr for a file system path and sets len to the part in use. Empty paths are refused, as
// are those that leave no room in sun_path for the terminating zero.
bool FillUnixAddress(const std::string &path, sockaddr_un &addr, socklen_t &len)
{
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    // Counts the header, the path and its terminating zero, which the memset above has already put
    // there.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

SimEventLoop::~SimEventLoop()
{
    // The thread polls the pipe, so it has to be joined before the pipe ends are closed.
    Stop();
    CloseFd(m_wakePipe[0]);
    CloseFd(m_wakePipe[1]);
}

bool SimEventLoop::Open(std::string &error)
{
    // Does nothing if the pipe exists already. Non-blocking mode is needed on both ends: Loop
    // drains until read fails, and a writer must not hang on a full pipe.
    if (m_wakePipe[0] < 0 && pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create wake pipe: ") + strerror(errno);
        return false;
    }
    return true;
}

void SimEventLoop::Start()
{
    m_stop.store(false);
    m_thread = std::thread(&SimEventLoop::Loop, this);
}

// The flag is set before the wake byte, so a loop sleeping in poll without a timeout wakes up and
// sees it. Must not be called from a task, because the thread would then join itself.
void SimEventLoop::Stop()
{
    m_stop.store(true);
    if (m_wakePipe[1] >= 0) {
        char one = 1;
        (void)!write(m_wakePipe[1], &one, 1);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // No lock is needed for the watchers: the thread that used them has ended.
    m_watchers.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.clear();
    m_tick = nullptr;
}

void SimEventLoop::Watch(int fd, Task onReadable)
{
    if (fd >= 0) {
        // Every registration gets a new id, even for the same descriptor number. Loop compares ids
        // to notice that a watch was replaced after poll returned.
        m_watchers[fd] = Watcher {++m_nextWatchId, std::move(onReadable)};
    }
}

void SimEventLoop::Unwatch(int fd)
{
    m_watchers.erase(fd);
}

void SimEventLoop::AddTimer(Clock::time_point when, Task task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timers.emplace(when, std::move(task));
    }
    // Wakes poll so the new timer can shorten its wait. On the loop thread this is unnecessary,
    // since the timeout is worked out again before the next poll.
    if (m_wakePipe[1] >= 0 && std::this_thread::get_id() != m_loopId.load()) {
        char one = 1;
        (void)!write(m_wakePipe[1], &one, 1);
    }
}

// Drops timers still in the map. Tasks that RunDueTimers has already taken out for the current
// round still run.
void SimEventLoop::ClearTimers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.clear();
}

void SimEventLoop::SetTick(std::chrono::milliseconds period, Task task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tick = std::move(task);
    m_tickPeriod = period;
    m_nextTick = Clock::now();
}

// Timeout for poll: -1 (wait without limit) when there is neither tick nor timer, otherwise the
// time to the earlier of the two, and 0 when it has passed.
int SimEventLoop::NextWaitMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool any = m_tick != nullptr || !m_timers.empty();
    if (!any) {
        return -1;
    }
    Clock::time_point next = m_tick != nullptr ? m_nextTick : m_timers.begin()->first;
    if (!m_timers.empty() && m_timers.begin()->first < next) {
        next = m_timers.begin()->first;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // The cast cuts off fractions, so one is added: with 2.7 ms left, 2 would wake the loop too
    // early and make it spin, while 3 wakes it once the time is reached.
    return (ms < 0) ? 0 : static_cast<int>(ms) + 1;
}

// Collects the due tasks under the lock and runs them after releasing it, because a task may call
// AddTimer, which takes the same mutex. Timers added by these tasks wait for the next round. The
// tick goes first, then timers by time.
void SimEventLoop::RunDueTimers()
{
    std::vector<Task> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Clock::time_point now = Clock::now();
        if (m_tick != nullptr && now >= m_nextTick) {
            due.push_back(m_tick);
            // Counted from now, not from the planned time, so missed ticks are not made up: with a
            // 100 ms period, a tick due at 200 but run at 250 is next due at 350.
            m_nextTick = now + m_tickPeriod;
        }
        while (!m_timers.empty() && m_timers.begin()->first <= now) {
            due.push_back(std::move(m_timers.begin()->second));
            m_timers.erase(m_timers.begin());
        }
    }
    for (auto &task : due) {
        task();
    }
}

void SimEventLoop::Loop()
{
    m_loopId.store(std::this_thread::get_id());
    while (!m_stop.load()) {
        std::vector<pollfd> fds = {{m_wakePipe[0], POLLIN, 0}};
        // Runs parallel to fds; slot 0 belongs to the wake pipe and is never compared.
        std::vector<uint64_t> ids = {0};
        for (const auto &w : m_watchers) {
            fds.push_back({w.first, POLLIN, 0});
            ids.push_back(w.second.id);
        }
        int ret = poll(fds.data(), fds.size(), NextWaitMs());
        // An interrupted poll carries on with all revents still 0, so only the timers are looked
        // at. Other errors end the loop.
        if (ret < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(m_wakePipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // Looked up afresh for each descriptor, as an earlier task in this round may have
            // removed or replaced the watch.
            auto it = m_watchers.find(fds[i].fd);
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && it != m_watchers.end() &&
                it->second.id == ids[i]) {
                Task task = it->second.onReadable; // the watch may remove itself
                task();
            }
        }
        RunDueTimers();
    }
}

bool SimKernelSocket::Open(const std::string &path, std::string &error)
{
    sockaddr_un addr {};
    socklen_t len = 0;
    if (!FillUnixAddress(path, addr, len)) {
        error = "emulator socket path too long: " + path;
        return false;
    }
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        error = "cannot bind emulator socket " + path + ": " + strerror(errno);
        return false;
    }
    // Set only after bind has succeeded, so Close removes just a file this object created.
    m_path = path;
    // Only the owner may talk to the simulated driver.
    chmod(path.c_str(), 0600);
    int size = SOCKET_BUFFER;
    setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return true;
}

void SimKernelSocket::Close()
{
    CloseFd(m_fd);
    if (!m_path.empty()) {
        unlink(m_path.c_str());
        m_path.clear();
    }
    // Forgetting the peer makes Send fail after a reopen until somebody has spoken again.
    std::lock_guard<std::mutex> lock(m_peerMutex);
    m_peerLen = 0;
}

// Reads one datagram and remembers its sender as the target for Send. An empty datagram is still a
// success and gives an empty buffer.
bool SimKernelSocket::Receive(Bytes &datagram)
{
    // Sized once: a datagram of a few bytes does not clear 64 KiB.
    if (m_rxBuffer.size() != DATAGRAM_MAX) {
        m_rxBuffer.resize(DATAGRAM_MAX);
    }
    sockaddr_un from {};
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(m_fd, m_rxBuffer.data(), m_rxBuffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n < 0) {
        datagram.clear();
        return false;
    }
    datagram.assign(m_rxBuffer.begin(), m_rxBuffer.begin() + n);
    std::lock_guard<std::mutex> lock(m_peerMutex);
    m_peer = from;
    m_peerLen = fromLen;
    return true;
}

bool SimKernelSocket::HasPeer() const
{
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_peerLen != 0;
}

// Sends to the last sender. The address is copied under the lock, which is then released, so
// HasPeer and Receive are not held up while this waits. The calling thread is blocked for the
// length of the wait.
bool SimKernelSocket::Send(const Bytes &datagram, std::string &error)
{
    sockaddr_un peer {};
    socklen_t peerLen = 0;
    {
        std::lock_guard<std::mutex> lock(m_peerMutex);
        peer = m_peer;
        peerLen = m_peerLen;
    }
    if (peerLen == 0) {
        error = "no service to send " + std::to_string(datagram.size()) + " bytes to";
        return false;
    }
    // A Unix datagram receiver queues only a few datagrams (net.unix.max_dgram_qlen): while the
    // service's queue is full, wait for its reader instead of losing segments.
    ssize_t n = -1;
    for (int tries = 0; tries < SEND_RETRY_MAX; ++tries) {
        n = sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&peer), peerLen);
        // Only a full queue or a shortage of buffers is worth another try; other errors, such as a
        // peer that has gone, end the loop at once.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) {
            break;
        }
        usleep(SEND_RETRY_US);
    }
    if (n < 0) {
        error = "send of " + std::to_string(datagram.size()) + " bytes failed: " + strerror(errno);
        return false;
    }
    return true;
}

bool SimAmcPort::Open(const std::string &linkPath, std::string &error)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {0};
    // The order is fixed: the slave can be opened by name only after grantpt and unlockpt.
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof(name)) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio {};
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
        error = std::string("cannot set up ") + name + ": " + strerror(errno);
        return false;
    }
    // Raw mode switches off echo, line buffering and character translation, so binary data passes
    // unchanged in both directions.
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    // Clears a link left from an earlier run, since symlink does not replace an existing name.
    unlink(linkPath.c_str());
    if (symlink(name, linkPath.c_str()) != 0) {
        error = "cannot link " + linkPath + ": " + strerror(errno);
        return false;
    }
    m_link = linkPath;
    return true;
}

void SimAmcPort::Close()
{
    CloseFd(m_master);
    CloseFd(m_slave);
    if (!m_link.empty()) {
        unlink(m_link.c_str());
        m_link.clear();
    }
}

bool SimAmcPort::Read(Bytes &data)
{
    data.resize(AMC_READ_MAX);
    ssize_t n = read(m_master, data.data(), data.size());
    // No data waiting and a read error look the same to the caller: false with an empty buffer.
    if (n <= 0) {
        data.clear();
        return false;
    }
    data.resize(static_cast<size_t>(n));
    return true;
}

bool SimAmcPort::Write(const Bytes &data, std::string &error)
{
    if (m_master < 0) {
        error = "AMC port not served";
        return false;
    }
    ssize_t n = write(m_master, data.data(), data.size());
    // A short write counts as a failure too; the rest is not retried, and the part already written
    // stays sent.
    if (n != static_cast<ssize_t>(data.size())) {
        error = std::string("AMC write failed: ") + strerror(errno);
        return false;
    }
    return true;
}

} // namespace KivModemSim
