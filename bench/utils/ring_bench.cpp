// Packets moved between two threads through the packet ring, beside a mutex + condition
// variable queue of vectors carrying the same packets, and beside plain memcpy of the bytes.
// $KIV_BENCH_CPUS="A,B" pins the producer to CPU A and the consumer to CPU B, for both carriers,
// and then runs both carriers once more with producer and consumer sharing CPU A.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_figure.h"
#include "log_capture.h"
#include "utils/kiv_ring_buffer.h"

namespace {
constexpr int kBatch = 20000;
constexpr int kRingSize = 0x20000;

using KivBench::PinThisThread;

std::vector<uint8_t> MakePacket(int len)
{
    std::vector<uint8_t> p(len);
    for (int i = 0; i < len; ++i) {
        p[i] = static_cast<uint8_t>(i * 7);
    }
    return p;
}

// The timed part shared by both carriers: batches of packets handed over by send, each batch
// timed until the consumer has taken all of it.
template <typename Send>
int64_t ProduceBatches(benchmark::State &state, const std::atomic<int64_t> &consumed, Send send)
{
    int64_t produced = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            send();
        }
        produced += kBatch;
        while (consumed.load(std::memory_order_acquire) < produced) {
            std::this_thread::yield();
        }
    }
    return produced;
}

void Report(benchmark::State &state, int64_t packets, int len, uint64_t checksum)
{
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * len);
}

// The consumer's side: CPU B, or CPU A with the producer when the run shares one CPU.
int ConsumerSide(bool oneCpu)
{
    return oneCpu ? 0 : 1;
}

void BM_Ring(benchmark::State &state, bool oneCpu)
{
    KivPlatform::MuteLog();
    const int len = static_cast<int>(state.range(0));
    ZeRingBuffer::KivRingBuffer ring;
    ring.InitBuffer("bench", kRingSize);
    std::atomic<int64_t> consumed {0};
    std::atomic<uint64_t> checksum {0};
    PinThisThread(0);
    std::thread consumer([&] {
        PinThisThread(ConsumerSide(oneCpu));
        std::vector<uint8_t> out(8192);
        uint64_t sum = 0;
        for (;;) {
            ZeRingBuffer::PackHeader header {};
            int got = ring.ReadDataPacket(out.data(), static_cast<int>(out.size()), header);
            if (header.magic == 0) {
                break;
            }
            sum += out[got > 0 ? got - 1 : 0];
            consumed.fetch_add(1, std::memory_order_release);
        }
        checksum = sum;
    });
    const auto packet = MakePacket(len);
    int64_t produced = ProduceBatches(state, consumed, [&] {
        while (!ring.HasRoomFor(len + 8)) {
            std::this_thread::yield();
        }
        ring.WriteDataPacket(packet.data(), len);
    });
    ring.StopReading();
    consumer.join();
    Report(state, produced, len, checksum.load());
}

// The reference: a locked queue of heap-allocated packets.
class MutexQueue {
public:
    void Push(const uint8_t *data, int len)
    {
        std::vector<uint8_t> p(data, data + len);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(p));
        }
        m_cv.notify_one();
    }
    // False once stopped and drained.
    bool Pop(std::vector<uint8_t> &out)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_queue.empty() || m_stopped; });
        if (m_queue.empty()) {
            return false;
        }
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::vector<uint8_t>> m_queue;
    bool m_stopped = false;
};

void BM_MutexQueue(benchmark::State &state, bool oneCpu)
{
    const int len = static_cast<int>(state.range(0));
    MutexQueue queue;
    std::atomic<int64_t> consumed {0};
    std::atomic<uint64_t> checksum {0};
    PinThisThread(0);
    std::thread consumer([&] {
        PinThisThread(ConsumerSide(oneCpu));
        std::vector<uint8_t> packet;
        std::vector<uint8_t> out(8192);
        uint64_t sum = 0;
        while (queue.Pop(packet)) {
            memcpy(out.data(), packet.data() + 12, packet.size() - 12);
            sum += out[packet.size() - 13];
            consumed.fetch_add(1, std::memory_order_release);
        }
        checksum = sum;
    });
    const auto packet = MakePacket(len);
    int64_t produced = ProduceBatches(state, consumed, [&] { queue.Push(packet.data(), len); });
    queue.Stop();
    consumer.join();
    Report(state, produced, len, checksum.load());
}

// The floor: the same bytes copied once, on one thread.
void BM_Memcpy(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    const auto packet = MakePacket(len);
    std::vector<uint8_t> out(8192);
    int64_t copied = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            memcpy(out.data(), packet.data(), len);
            benchmark::ClobberMemory();
        }
        copied += kBatch;
    }
    Report(state, copied, len, 0);
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void RegisterCarriers()
{
    bool pinned = getenv("KIV_BENCH_CPUS") != nullptr;
    for (bool oneCpu : {false, true}) {
        if (oneCpu && !pinned) {
            continue;
        }
        std::string tag = oneCpu ? "/one_cpu" : "";
        benchmark::RegisterBenchmark(("BM_Ring" + tag).c_str(), BM_Ring, oneCpu)
            ->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_MutexQueue" + tag).c_str(), BM_MutexQueue, oneCpu)
            ->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

// One row per packet size: the ring against the mutex queue, repetition by repetition.
void PrintRingFigure(KivBench::RateReporter &reporter, const std::string &tag, const char *len,
                     const std::string &placement)
{
    std::string suffix = tag + "/" + len + "/real_time";
    const auto &ring = reporter.Rates("BM_Ring" + suffix);
    const auto &queue = reporter.Rates("BM_MutexQueue" + suffix);
    if (ring.empty() || queue.empty()) {
        return;
    }
    KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(ring, queue));
    KivBench::Spread r = KivBench::SpreadOf(ring);
    KivBench::Spread q = KivBench::SpreadOf(queue);
    for (auto *s : {&r, &q}) {
        s->median /= 1e6;
        s->min /= 1e6;
        s->max /= 1e6;
    }
    KivBench::PrintFigureAt(placement,
                            std::string("ring ") + len + " B, Mpackets/s (" + std::to_string(ring.size()) + " runs)",
                            KivBench::SpreadText(r, "%.2f"), "mutex queue " + KivBench::SpreadText(q, "%.2f"),
                            KivBench::SpreadText(ratio, "%.2fx"), "median >= 2x, min >= 1.2x",
                            ratio.median >= 2.0 && ratio.min >= 1.2);
}
} // namespace

int main(int argc, char **argv)
{
    // Fifteen repetitions by default: the ring must win in each of them, not only on the median.
    RegisterCarriers();
    std::vector<char *> args = KivBench::DefaultArgs(argc, argv, "15");
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    KivBench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *len : {"64", "1024"}) {
        PrintRingFigure(reporter, "", len, KivBench::Placement());
    }
    // Producer and consumer on one CPU: the ring must not need a second one to win.
    const char *cpus = getenv("KIV_BENCH_CPUS");
    int a = -1;
    int b = -1;
    if (cpus != nullptr && sscanf(cpus, "%d,%d", &a, &b) == 2) {
        for (const char *len : {"64", "1024"}) {
            PrintRingFigure(reporter, "/one_cpu", len, "pinned (CPU " + std::to_string(a) + ", both threads)");
        }
    }
    benchmark::Shutdown();
    return 0;
}
