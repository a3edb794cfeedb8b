#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_TRANSPORT_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_TRANSPORT_H

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_wire.h"

namespace KivModemSim {

// The simulator's one thread: polls the watched descriptors and runs the timers.
class SimEventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    SimEventLoop() = default;
    ~SimEventLoop();
    SimEventLoop(const SimEventLoop &) = delete;
    SimEventLoop &operator=(const SimEventLoop &) = delete;

    bool Open(std::string &error);
    void Start();
    // Stops and joins the thread, forgets watches and timers; the descriptors stay their owners'.
    void Stop();

    // From the loop thread or before Start. A watch removed or replaced during one poll round
    // is not called for that round.
    void Watch(int fd, Task onReadable);
    void Unwatch(int fd);
    // From any thread; tasks run on the loop thread without the loop's lock.
    void AddTimer(Clock::time_point when, Task task);
    void ClearTimers();
    // Runs task every period, first at once.
    void SetTick(std::chrono::milliseconds period, Task task);

private:
    struct Watcher {
        uint64_t id;
        Task onReadable;
    };
    void Loop();
    int NextWaitMs();
    void RunDueTimers();

    std::mutex m_mutex; // timers and tick
    std::multimap<Clock::time_point, Task> m_timers;
    Task m_tick;
    std::chrono::milliseconds m_tickPeriod {0};
    Clock::time_point m_nextTick;
    std::map<int, Watcher> m_watchers; // loop thread only once started
    uint64_t m_nextWatchId = 0;
    int m_wakePipe[2] = {-1, -1};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
    // The loop thread's id, set by the loop itself: m_thread is still being assigned when it starts.
    std::atomic<std::thread::id> m_loopId {};
};

// The kernel side of the family: a Unix datagram socket the service reaches through
// $KIV_GENL_EMULATOR. Unsolicited messages go to whoever spoke last.
class SimKernelSocket {
public:
    ~SimKernelSocket() { Close(); }
    bool Open(const std::string &path, std::string &error);
    void Close();
    int Fd() const { return m_fd; }
    // One datagram, false when none is waiting.
    bool Receive(Bytes &datagram);
    bool HasPeer() const;
    // Waits for the service's reader while its queue is full; false with error when not sent.
    bool Send(const Bytes &datagram, std::string &error);

private:
    int m_fd = -1;
    std::string m_path;
    // Room for the largest datagram, kept between receives (one thread receives).
    Bytes m_rxBuffer;
    mutable std::mutex m_peerMutex;
    sockaddr_un m_peer {};
    socklen_t m_peerLen = 0;
};

// <sysroot>/dev/appvcomAMC: a pseudo-terminal in raw mode, its slave held open so the port
// stays up while the service opens and closes it.
class SimAmcPort {
public:
    ~SimAmcPort() { Close(); }
    bool Open(const std::string &linkPath, std::string &error);
    void Close();
    int Fd() const { return m_master; }
    bool Read(Bytes &data);
    bool Write(const Bytes &data, std::string &error);

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_link;
};

bool FillUnixAddress(const std::string &path, sockaddr_un &addr, socklen_t &len);

} // namespace KivModemSim

#endif
