// A client process of kiv_host for the multi-client query benchmark: registers, asks for JSON,
// then from a common start time sends one-flag queries for the given seconds and prints
// "<answers> <p50_us> <p99_us> <send_p50_us> <send_mean_us>": the query's round trip up to its
// data confirmation, and the send call alone (a host IPC thread busy with it, the pause included). With --slow-ms its callback takes that long per message and it
// keeps --window queries outstanding, so that its callbacks never rest.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;
using Clock = std::chrono::steady_clock;

namespace {
// Times queries from a single process: main connects, registers a callback, sends the format
// request, sleeps until the shared start time and then alternates between filling the window with
// queries and waiting for one more confirmation. The callback runs the answer count up under a
// mutex, and main waits on that count through WaitAnswers. Nothing in a confirmation is compared
// with a query, so the n-th confirmation is taken as the answer to the n-th send. The collected
// times are sorted at the end to give the printed percentiles.
constexpr uint16_t MSG_ID_CNF_DATA = 0x1005;

// Appends the low byte first: 0x101 in 4 bytes becomes 01 01 00 00. At most 4 bytes may be asked
// for, since shifting a 32-bit value by 32 or more is undefined.
void PutLe(std::vector<uint8_t> &b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Puts a 12-byte header before the payload: 4 fixed bytes, the id at offset 4, two zero bytes and
// the payload length at offset 8. The 28-byte query payload built in main thus gives a 40-byte
// message.
std::vector<uint8_t> ClientMsg(uint16_t msgId, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> b;
    PutLe(b, 0x9F9F9F9F, 4);
    PutLe(b, msgId, 2);
    PutLe(b, 0, 2);
    PutLe(b, static_cast<uint32_t>(payload.size()), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Eight consecutive byte values from the seed: 0 gives 00 to 07, 1 gives 01 to 08, so the format
// request and the query carry different flags.
std::vector<uint8_t> KitFlag(uint8_t seed)
{
    std::vector<uint8_t> b;
    for (uint8_t i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(seed + i));
    }
    return b;
}

class CountingCallback : public IKivCallback {
public:
    explicit CountingCallback(int slowMs) : m_slowMs(slowMs) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msg, uint32_t) override
    {
        // Sleeps before counting and without the lock, so the delay is part of the measured round
        // trip while WaitAnswers can still take the mutex.
        if (m_slowMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slowMs));
        }
        // The size check keeps the reads of bytes 4 and 5 in range; 05 10 there reads as 0x1005.
        if (msg.size() >= 6 && static_cast<uint16_t>(msg[4] | (msg[5] << 8)) == MSG_ID_CNF_DATA) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_answers;
            }
            m_cv.notify_all();
        }
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &, uint32_t) override { return 0; }
    // Waits until at least count answers arrived or the deadline passed.
    bool WaitAnswers(uint64_t count, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count runs over the whole life of the callback, so an answer that came before the
        // call satisfies it at once; false means the deadline passed first.
        return m_cv.wait_until(lock, deadline, [&] { return m_answers >= count; });
    }

private:
    int m_slowMs;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_answers = 0;
};

struct Options {
    std::string socket;
    double seconds = 1;
    long long startEpochMs = 0;
    int slowMs = 0;
    uint64_t window = 1;
};

bool ParseOptions(int argc, char **argv, Options &o)
{
    if (argc < 4) {
        return false;
    }
    o.socket = argv[1];
    o.seconds = atof(argv[2]);
    o.startEpochMs = atoll(argv[3]);
    for (int i = 4; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--slow-ms") == 0) {
            o.slowMs = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--window") == 0) {
            // At least 1, because a window of 0 would send nothing and leave main waiting for an
            // answer to no query.
            o.window = static_cast<uint64_t>(std::max(1, atoi(argv[i + 1])));
        } else {
            return false;
        }
    }
    return o.seconds > 0;
}

// Uses the wall clock because the start time comes from another process as epoch milliseconds; a
// time already past returns at once.
void SleepUntilEpochMs(long long epochMs)
{
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    if (epochMs > now) {
        std::this_thread::sleep_for(std::chrono::milliseconds(epochMs - now));
    }
}
} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        fprintf(stderr, "usage: kiv_query_client SOCKET SECONDS START_EPOCH_MS [--slow-ms N] [--window N]\n");
        return 2;
    }
    sptr<IKivInterface> kiv = IKivInterface::Get(o.socket);
    if (kiv == nullptr) {
        fprintf(stderr, "no service on %s\n", o.socket.c_str());
        return 1;
    }
    sptr<CountingCallback> callback(new CountingCallback(o.slowMs));
    uint32_t id = kiv->GetClientId();
    if (id == 0 || kiv->RegisterKivCallback(id, 1, callback) != 0) {
        fprintf(stderr, "registration failed\n");
        return 1;
    }
    std::vector<uint8_t> format = KitFlag(0);
    PutLe(format, 2, 4);
    std::vector<uint8_t> formatMsg = ClientMsg(0x1001, format);
    (void)kiv->SendKivMsg(id, formatMsg, static_cast<uint32_t>(formatMsg.size()));
    std::vector<uint8_t> payload = KitFlag(1);
    payload.resize(20, 0);
    PutLe(payload, 0x101, 4);
    PutLe(payload, 0, 2);
    PutLe(payload, 1, 2);
    std::vector<uint8_t> query = ClientMsg(0x1003, payload);

    SleepUntilEpochMs(o.startEpochMs);
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<double> us;
    uint64_t sent = 0;
    uint64_t answered = 0;
    std::vector<Clock::time_point> sentAt;
    std::vector<double> sendUs;
    while (Clock::now() < end) {
        // With a window of 4 the first pass sends four queries, and each later pass sends one for
        // the one answer just counted.
        while (sent < answered + o.window) {
            sentAt.push_back(Clock::now());
            (void)kiv->SendKivMsg(id, query, static_cast<uint32_t>(query.size()));
            sendUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt.back()).count());
            ++sent;
        }
        // The ten extra seconds let a query sent just before the end still be answered and
        // counted; a timeout ends the run with the figures gathered so far.
        if (!callback->WaitAnswers(answered + 1, end + std::chrono::seconds(10))) {
            break;
        }
        // The index is in range because the loop above leaves sent greater than answered.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[answered]).count());
        ++answered;
    }
    (void)kiv->UnregisterKivCallback(id);
    std::sort(us.begin(), us.end());
    double p50 = us.empty() ? 0 : us[us.size() / 2];
    double p99 = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
    std::sort(sendUs.begin(), sendUs.end());
    double sendP50 = sendUs.empty() ? 0 : sendUs[sendUs.size() / 2];
    double sendMean = 0;
    for (double v : sendUs) {
        sendMean += v / static_cast<double>(sendUs.size());
    }
    printf("%llu %.1f %.1f %.1f %.1f\n", static_cast<unsigned long long>(answered), p50, p99, sendP50, sendMean);
    return 0;
}
