// A small modem-log service: a worker thread that answers commands with control messages,
// emits a data message now and then, and reports its status with id 106.
#include "modemlog_service.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;

// Head layout: bytes 0 to 3 zero in the messages built here, 4 and 5 the id, 6 and 7 the data
// length, both low byte first.
constexpr uint32_t HEAD_LEN = 8;
constexpr uint32_t DATA_MAX = 4096;
constexpr size_t QUEUE_MAX = 256;
constexpr auto DATA_PERIOD = std::chrono::milliseconds(500);

// mutex guards the callbacks, flags, counters and queue shared with the worker. Where both locks
// are needed, lifeMutex is taken first; the reverse order could deadlock.
struct Service {
    std::mutex mutex;
    std::condition_variable cv;
    // Serialises start, stop and uninit with each other.
    std::mutex lifeMutex;
    ModemlogMsgCallback ctrlCb = nullptr;
    ModemlogMsgCallback dataCb = nullptr;
    ModemlogDiedCallback diedCb = nullptr;
    bool initialised = false;
    bool running = false;
    bool stopping = false;
    uint32_t level = 0;
    uint32_t dataSeq = 0;
    std::deque<Bytes> queue;
    std::thread worker;

    // A process that exits with the service still running: the worker is ended here, since a
    // joinable thread destroyed at exit terminates the process.
    ~Service()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        cv.notify_all();
        if (!worker.joinable()) {
            return;
        }
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
};

Service g_service;

// Builds head plus data: id 106 with data 01 00 00 00 gives 00 00 00 00 6a 00 04 00 01 00 00 00.
// len has to fit the 16-bit length field; data may be null when len is 0.
Bytes Message(uint16_t id, const uint8_t *data, uint32_t len)
{
    Bytes m(HEAD_LEN + len, 0);
    m[4] = static_cast<uint8_t>(id);
    m[5] = static_cast<uint8_t>(id >> 8);
    m[6] = static_cast<uint8_t>(len);
    m[7] = static_cast<uint8_t>(len >> 8);
    if (len > 0) {
        memcpy(m.data() + HEAD_LEN, data, len);
    }
    return m;
}

Bytes WordMessage(uint16_t id, uint32_t word)
{
    uint8_t w[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                    static_cast<uint8_t>(word >> 24)};
    return Message(id, w, sizeof(w));
}

// The pointer is copied under the mutex and called after its release, so a callback may call
// ModemlogSendMsg, which locks the same non-recursive mutex. Callers must not hold it either.
void SendCtrl(const Bytes &m)
{
    ModemlogMsgCallback cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        cb = g_service.ctrlCb;
    }
    if (cb != nullptr) {
        cb(m.data(), static_cast<uint32_t>(m.size()));
    }
}

void SendData()
{
    ModemlogMsgCallback cb = nullptr;
    uint32_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        cb = g_service.dataCb;
        // Counts even without a data callback, so the first number a receiver sees may be above 1.
        // Start does not reset it.
        seq = ++g_service.dataSeq;
    }
    if (cb != nullptr) {
        Bytes m = WordMessage(1, seq);
        cb(m.data(), static_cast<uint32_t>(m.size()));
    }
}

uint32_t Word(const Bytes &cmd)
{
    // A command with fewer than four data bytes reads as 0; bytes after the fourth are ignored.
    if (cmd.size() < HEAD_LEN + 4) {
        return 0;
    }
    return static_cast<uint32_t>(cmd[8]) | (static_cast<uint32_t>(cmd[9]) << 8) |
           (static_cast<uint32_t>(cmd[10]) << 16) | (static_cast<uint32_t>(cmd[11]) << 24);
}

// false: the worker ends as if it had failed.
bool Answer(const Bytes &cmd)
{
    // ModemlogSendMsg queues nothing shorter than the head, so these two bytes exist.
    uint16_t id = static_cast<uint16_t>(cmd[4] | (cmd[5] << 8));
    switch (id) {
        case MODEMLOG_CMD_STATUS:
            SendCtrl(WordMessage(MODEMLOG_MSG_STATUS_ID, 1));
            return true;
        case MODEMLOG_CMD_ECHO:
            SendCtrl(Message(MODEMLOG_CMD_ECHO, cmd.data() + HEAD_LEN, static_cast<uint32_t>(cmd.size() - HEAD_LEN)));
            return true;
        case MODEMLOG_CMD_LEVEL: {
            uint32_t level = Word(cmd);
            {
                std::lock_guard<std::mutex> lock(g_service.mutex);
                g_service.level = level;
            }
            SendCtrl(WordMessage(MODEMLOG_CMD_LEVEL, level));
            return true;
        }
        case MODEMLOG_CMD_FAIL:
            return false;
        default:
            // Unknown commands get no answer.
            fprintf(stderr, "modemlog: command %u ignored\n", id);
            return true;
    }
}

void WorkerLoop()
{
    SendCtrl(WordMessage(MODEMLOG_MSG_STATUS_ID, 1));
    auto nextData = std::chrono::steady_clock::now() + DATA_PERIOD;
    bool failed = false;
    while (true) {
        Bytes cmd;
        {
            std::unique_lock<std::mutex> lock(g_service.mutex);
            // Returns at nextData even with an empty queue, which keeps the periodic data message
            // going without commands.
            g_service.cv.wait_until(lock, nextData, [] { return g_service.stopping || !g_service.queue.empty(); });
            // Tested before the queue, so commands still waiting at a stop are dropped unanswered.
            if (g_service.stopping) {
                break;
            }
            if (!g_service.queue.empty()) {
                cmd = std::move(g_service.queue.front());
                g_service.queue.pop_front();
            }
        }
        // A queued command has at least eight bytes, so an empty cmd means that the wait ended on
        // time alone.
        if (!cmd.empty() && !Answer(cmd)) {
            failed = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= nextData) {
            SendData();
            // Advances from the planned time, not from now, so delays do not add up. If a command
            // holds the worker until 1600 ms, the messages due at 500, 1000 and 1500 ms go out in
            // successive passes and the next is due at 2000.
            nextData += DATA_PERIOD;
        }
    }
    ModemlogDiedCallback died = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        // Cleared before the final callbacks run, so ModemlogSendMsg already refuses commands by
        // then. Emptying the queue keeps old commands from a later start.
        g_service.running = false;
        g_service.queue.clear();
        died = g_service.diedCb;
    }
    if (failed) {
        if (died != nullptr) {
            died();
        }
        return;
    }
    // Reports status 0 after an ordinary stop; a failed worker calls the died callback instead.
    SendCtrl(WordMessage(MODEMLOG_MSG_STATUS_ID, 0));
}

void StopWorker()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        g_service.stopping = true;
        // Moved out so that the join below happens without the mutex, which the worker needs in
        // order to finish.
        worker = std::move(g_service.worker);
    }
    g_service.cv.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            // Asked from the worker's own callback: it ends when the callback returns.
            worker.detach();
        } else {
            worker.join();
        }
    }
}
} // namespace

extern "C" {

bool ModemlogInitService(uint32_t mode, ModemlogMsgCallback ctrlCb, ModemlogMsgCallback dataCb,
                         ModemlogDiedCallback diedCb)
{
    (void)mode;
    // The control callback is required; the other two may be null and are tested before use.
    if (ctrlCb == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_service.mutex);
    g_service.ctrlCb = ctrlCb;
    g_service.dataCb = dataCb;
    g_service.diedCb = diedCb;
    g_service.initialised = true;
    return true;
}

void ModemlogUninitService()
{
    std::lock_guard<std::mutex> life(g_service.lifeMutex);
    // The worker is stopped before the callbacks are cleared, so its closing status message can
    // still be delivered.
    StopWorker();
    std::lock_guard<std::mutex> lock(g_service.mutex);
    g_service.ctrlCb = nullptr;
    g_service.dataCb = nullptr;
    g_service.diedCb = nullptr;
    g_service.initialised = false;
}

bool ModemlogStart()
{
    std::lock_guard<std::mutex> life(g_service.lifeMutex);
    std::lock_guard<std::mutex> lock(g_service.mutex);
    if (!g_service.initialised) {
        return false;
    }
    if (g_service.running) {
        return true;
    }
    // Assigning to a std::thread that is still joinable terminates the process, so the ended
    // worker is joined first.
    if (g_service.worker.joinable()) {
        // A worker that ended by itself.
        g_service.worker.join();
    }
    // stopping is reset before the thread exists, or the new worker would quit at its first check.
    // running is set here rather than in the worker, so a command sent right after a successful
    // start is accepted.
    g_service.stopping = false;
    g_service.running = true;
    g_service.worker = std::thread(WorkerLoop);
    return true;
}

void ModemlogStop()
{
    std::lock_guard<std::mutex> life(g_service.lifeMutex);
    StopWorker();
}

int32_t ModemlogSendMsg(const uint8_t *msg, uint32_t len)
{
    if (msg == nullptr || len < HEAD_LEN || len > HEAD_LEN + DATA_MAX) {
        return -1;
    }
    uint32_t dataLen = static_cast<uint32_t>(msg[6] | (msg[7] << 8));
    // The length in the head must match the real one: a 12-byte message has to say 4.
    if (dataLen != len - HEAD_LEN) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_service.mutex);
        if (!g_service.running || g_service.queue.size() >= QUEUE_MAX) {
            return -1;
        }
        // The bytes are copied, so the caller may reuse its buffer after the call. A return of 0
        // means queued, not answered.
        g_service.queue.emplace_back(msg, msg + len);
    }
    g_service.cv.notify_all();
    return 0;
}

} // extern "C"
