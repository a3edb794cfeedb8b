#include "utils/kiv_ring_buffer.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeRingBuffer {
namespace {
// Whether the process may use expedited membarrier: then a reader about to sleep pays for the
// fence of both sides and the producer's per-packet check costs no barrier at all.
bool AsymmetricFence()
{
    static const bool ready = [] {
        long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
            return false;
        }
        return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return ready;
}

// The producer's half: orders its packet count store before its look at the sleep flag.
void LightFence()
{
    if (AsymmetricFence()) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// The reader's half: a barrier on every thread of the process, the producer's included. False
// when that failed after all: then a wake-up may be missed and the reader must not sleep long.
bool HeavyFence()
{
    if (!AsymmetricFence()) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return false;
    }
    return true;
}

// Sleeps until posted, or for at most a millisecond when a wake-up may have been missed.
void SleepOn(sem_t &sem, bool fenced)
{
    if (fenced) {
        while (sem_wait(&sem) != 0 && errno == EINTR) {
        }
        return;
    }
    struct timespec until = {};
    clock_gettime(CLOCK_REALTIME, &until);
    constexpr long NS_PER_MS = 1000000L;
    constexpr long NS_PER_S = 1000000000L;
    until.tv_nsec += NS_PER_MS;
    if (until.tv_nsec >= NS_PER_S) {
        until.tv_nsec -= NS_PER_S;
        ++until.tv_sec;
    }
    (void)sem_timedwait(&sem, &until);
}
} // namespace

KivRingBuffer::KivRingBuffer()
{
    sem_init(&m_wakeSem, 0, 0);
    (void)AsymmetricFence();
}

KivRingBuffer::~KivRingBuffer()
{
    free(m_buffer);
    m_buffer = nullptr;
    sem_destroy(&m_wakeSem);
}

bool KivRingBuffer::InitBuffer(const char *name, int size)
{
    if (size < 1 || size > RING_BUFFER_MAX_LEN) {
        KIV_LOGE("invalid bufferLen: %u", static_cast<unsigned int>(size));
        return false;
    }
    free(m_buffer);
    m_buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (m_buffer == nullptr) {
        m_size = 0;
        KIV_LOGE("malloc failed, errno: %d", errno);
        return false;
    }
    m_size = size;
    m_bufferName = (name != nullptr) ? name : "";
    ClearData();
    KIV_LOGI("create ring buffer succeed: %s", m_bufferName.c_str());
    return true;
}

void KivRingBuffer::ClearData()
{
    m_packetsIn.store(0);
    m_packetsOut.store(0);
    m_seenReadPos = 0;
    m_seenPacketsIn = 0;
    m_seenWritePos = 0;
    m_writePos.store(0);
    m_readPos.store(0);
}

bool KivRingBuffer::IsEmpty() const
{
    return m_buffer == nullptr || m_readPos.load(std::memory_order_acquire) == m_writePos.load(std::memory_order_acquire);
}

void KivRingBuffer::UpdateAtomicPosVal(int32_t &readPos, int32_t &writePos) const
{
    readPos = m_readPos.load(std::memory_order_acquire);
    writePos = m_writePos.load(std::memory_order_acquire);
}

int KivRingBuffer::GetFreeBytes() const
{
    if (m_buffer == nullptr) {
        return 0;
    }
    int32_t r = 0;
    int32_t w = 0;
    UpdateAtomicPosVal(r, w);
    int free = r - w - 1;
    return (free < 0) ? free + m_size : free;
}

bool KivRingBuffer::HasRoomFor(int bytes)
{
    if (m_buffer == nullptr) {
        return false;
    }
    int32_t w = m_writePos.load(std::memory_order_relaxed);
    if (RoomFrom(w, m_seenReadPos) >= bytes) {
        return true;
    }
    m_seenReadPos = m_readPos.load(std::memory_order_acquire);
    return RoomFrom(w, m_seenReadPos) >= bytes;
}

int KivRingBuffer::PutData(const uint8_t *data, int len)
{
    if (data == nullptr || len <= 0 || m_size == 0 || m_buffer == nullptr) {
        KIV_LOGE("invalid params, dataLen: %d, m_bufferName: %s", len, m_bufferName.c_str());
        return 0;
    }
    int32_t w = m_writePos.load(std::memory_order_relaxed);
    // An older read position only understates the room; it is re-read when it seems too small.
    int32_t r = m_seenReadPos;
    int room = r - w - 1;
    if ((room < 0 ? room + m_size : room) < len) {
        r = m_readPos.load(std::memory_order_acquire);
        m_seenReadPos = r;
    }
    int n = 0;
    auto copyIn = [this](int32_t at, const uint8_t *src, int count) {
        int ret = memcpy_s(m_buffer + at, static_cast<size_t>(m_size - at), src, static_cast<size_t>(count));
        if (ret != EOK) {
            KIV_LOGE("memcpy_s failed, errno: %d", ret);
        }
    };
    if (w < r) {
        n = std::min(r - w - 1, len);
        copyIn(w, data, n);
        w += n;
    } else if (r != 0) {
        n = std::min(m_size - w, len);
        copyIn(w, data, n);
        w += n;
        if (w == m_size) {
            int m = std::min(r - 1, len - n);
            copyIn(0, data + n, m);
            n += m;
            w = m;
        }
    } else {
        n = std::min(m_size - 1 - w, len);
        copyIn(w, data, n);
        w += n;
    }
    m_writePos.store(w, std::memory_order_release);
    return n;
}

int KivRingBuffer::GetData(uint8_t *dest, int cap, int want)
{
    if (dest == nullptr || want <= 0 || want > m_size || m_buffer == nullptr) {
        KIV_LOGE("invalid params, readBytes: %d, m_bufferName: %s", want, m_bufferName.c_str());
        return -1;
    }
    int32_t w = m_writePos.load(std::memory_order_acquire);
    int32_t r = m_readPos.load(std::memory_order_relaxed);
    auto copyOut = [this](uint8_t *to, int room, int32_t at, int count) {
        int ret = (room <= 0) ? KIV_SEC_ERANGE
                              : memcpy_s(to, static_cast<size_t>(room), m_buffer + at, static_cast<size_t>(count));
        if (ret != EOK && count > 0) {
            KIV_LOGE("memcpy_s failed, errno: %d", ret);
        }
    };
    int n = 0;
    if (w < r) {
        n = std::min(m_size - r, want);
        if (n <= 0) {
            KIV_LOGE("invalid gotBytes: %d", n);
            return -1;
        }
        copyOut(dest, cap, r, n);
        r += n;
        if (r == m_size) {
            int m = std::min(w, want - n);
            copyOut(dest + n, cap - n, 0, m);
            n += m;
            r = m;
        }
    } else {
        n = std::min(w - r, want);
        copyOut(dest, cap, r, n);
        r += n;
    }
    m_readPos.store(r, std::memory_order_release);
    return n;
}

int KivRingBuffer::WriteDataPacket(const uint8_t *packet, int len)
{
    if (packet == nullptr || len < PACK_MSG_HEAD_LEN) {
        KIV_LOGE("invalid packLen: %d", len);
        return -1;
    }
    PackHeader header {};
    header.magic = PACK_MAGIC;
    int ret = memcpy_s(header.msgHead, sizeof(header.msgHead), packet, PACK_MSG_HEAD_LEN);
    if (ret != EOK) {
        KIV_LOGE("memcpy failed, errno: %d", ret);
        return -1;
    }
    header.dataLen = static_cast<uint32_t>(len - PACK_MSG_HEAD_LEN);
    if (len > PACK_MSG_HEAD_LEN && PutWholePacket(header, packet + PACK_MSG_HEAD_LEN, len - PACK_MSG_HEAD_LEN)) {
        m_packetsIn.store(m_packetsIn.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        WakeReader();
        return len;
    }
    // No room for all of it: the bytes that fit go in, as far as they fit, and the call says so.
    int written = PutData(reinterpret_cast<const uint8_t *>(&header), sizeof(header));
    if (written < static_cast<int>(sizeof(header))) {
        KIV_LOGE("PutData failed, m_bufferName: %s, datalen: %d", m_bufferName.c_str(), written);
        return written;
    }
    // A 12-byte packet has no data part: the call is refused as empty and counts as complete.
    written = PutData(packet + PACK_MSG_HEAD_LEN, len - PACK_MSG_HEAD_LEN);
    if (written < len - PACK_MSG_HEAD_LEN) {
        KIV_LOGE("PutData failed, m_bufferName: %s, datalen: %d, packLen: %d", m_bufferName.c_str(), written, len);
        return written;
    }
    m_packetsIn.store(m_packetsIn.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    WakeReader();
    return len;
}

int KivRingBuffer::RoomFrom(int32_t writePos, int32_t readPos) const
{
    int room = readPos - writePos - 1;
    return (room < 0) ? room + m_size : room;
}

int32_t KivRingBuffer::CopyIn(int32_t writePos, const uint8_t *src, int count)
{
    int first = std::min(m_size - writePos, count);
    int ret = memcpy_s(m_buffer + writePos, static_cast<size_t>(m_size - writePos), src, static_cast<size_t>(first));
    if (ret == EOK && count > first) {
        ret = memcpy_s(m_buffer, static_cast<size_t>(m_size), src + first, static_cast<size_t>(count - first));
    }
    if (ret != EOK) {
        KIV_LOGE("memcpy_s failed, errno: %d", ret);
    }
    writePos += count;
    return (writePos >= m_size) ? writePos - m_size : writePos;
}

// Asks for the lines of the packet after next (taken to be as long as this one) while there is
// time: a line the reader read a lap ago comes back to the producer slowly, across caches.
// Only lines already free are asked for, never one the reader has still to read.
void KivRingBuffer::PrefetchAhead(int32_t writePos, int total) const
{
    constexpr int LINE = 64;
    constexpr int PACKETS_AHEAD = 2;
    int from = total * (PACKETS_AHEAD - 1);
    int to = std::min(total * PACKETS_AHEAD, RoomFrom(writePos, m_seenReadPos));
    for (int ahead = from; ahead < to; ahead += LINE) {
        int at = writePos + ahead;
        __builtin_prefetch(m_buffer + (at >= m_size ? at - m_size : at), 1, 3);
    }
}

// Header and data in one go, the write position moved once: the reader sees one change per packet.
bool KivRingBuffer::PutWholePacket(const PackHeader &header, const uint8_t *data, int dataLen)
{
    if (m_buffer == nullptr || dataLen <= 0) {
        return false;
    }
    int total = static_cast<int>(sizeof(header)) + dataLen;
    int32_t w = m_writePos.load(std::memory_order_relaxed);
    if (RoomFrom(w, m_seenReadPos) < total) {
        m_seenReadPos = m_readPos.load(std::memory_order_acquire);
        if (RoomFrom(w, m_seenReadPos) < total) {
            return false;
        }
    }
    w = CopyIn(w, reinterpret_cast<const uint8_t *>(&header), sizeof(header));
    w = CopyIn(w, data, dataLen);
    m_writePos.store(w, std::memory_order_release);
    PrefetchAhead(w, total);
    return true;
}

// The fence pairs with the reader's between announcing its sleep and its last look at the
// count: either the reader sees this packet or this side sees the reader asleep.
void KivRingBuffer::WakeReader()
{
    LightFence();
    uint32_t seq = m_sleepSeq.load(std::memory_order_relaxed);
    if ((seq & 1U) != 0 && seq != m_wokenSeq) {
        m_wokenSeq = seq;
        sem_post(&m_wakeSem);
    }
}

// The packet count says the bytes are there, from the read position r on, which this moves past
// them. Anything unusual (no room in dest, a length beyond what is written) goes the checked way of GetData.
bool KivRingBuffer::TakePacketBytes(int32_t &r, uint8_t *dest, int cap, int count) const
{
    if (dest == nullptr || count <= 0 || count > cap || count >= m_size || m_buffer == nullptr) {
        return false;
    }
    int used = m_seenWritePos - r;
    if ((used < 0 ? used + m_size : used) < count) {
        return false;
    }
    int first = std::min(m_size - r, count);
    if (memcpy_s(dest, static_cast<size_t>(cap), m_buffer + r, static_cast<size_t>(first)) != EOK ||
        (count > first && memcpy_s(dest + first, static_cast<size_t>(cap - first), m_buffer,
                                   static_cast<size_t>(count - first)) != EOK)) {
        return false;
    }
    r += count;
    r = (r >= m_size) ? r - m_size : r;
    return true;
}

int32_t KivRingBuffer::GetPacketCount() const
{
    uint32_t out = m_packetsOut.load(std::memory_order_acquire);
    return static_cast<int32_t>(m_packetsIn.load(std::memory_order_acquire) - out);
}

bool KivRingBuffer::PacketOrStop() const
{
    return m_packetsIn.load(std::memory_order_acquire) != m_packetsOut.load(std::memory_order_relaxed) ||
           m_readStopped.load(std::memory_order_acquire);
}

int KivRingBuffer::GetPackHeader(PackHeader &header)
{
    int ret = memset_s(&header, sizeof(header), 0, sizeof(header));
    if (ret != EOK) {
        KIV_LOGE("memset_s failed, errno: %d", ret);
    }
    return GetData(reinterpret_cast<uint8_t *>(&header), sizeof(header), sizeof(header));
}

// The count is acquired before the position is read: the position covers every packet counted.
void KivRingBuffer::SeeWrites()
{
    m_seenPacketsIn = m_packetsIn.load(std::memory_order_acquire);
    m_seenWritePos = m_writePos.load(std::memory_order_relaxed);
}

int KivRingBuffer::ReadDataPacket(uint8_t *dest, int cap, PackHeader &header)
{
    uint32_t taken = m_packetsOut.load(std::memory_order_relaxed);
    if (m_seenPacketsIn == taken) {
        SeeWrites();
    }
    if (m_seenPacketsIn == taken) {
        if (m_readStopped.load()) {
            (void)memset_s(&header, sizeof(header), 0, sizeof(header));
            return 0;
        }
        KIV_LOGD("[%s] ring buffer is empty, packetCnt: %d", m_bufferName.c_str(), 0);
        WaitPacket();
        SeeWrites();
    }
    if (m_seenPacketsIn == taken) {
        // Woken by StopReading, not by a packet.
        (void)memset_s(&header, sizeof(header), 0, sizeof(header));
        return 0;
    }
    // Header and data move the read position once, so the producer sees one change per packet.
    int32_t r = m_readPos.load(std::memory_order_relaxed);
    int got = static_cast<int>(sizeof(header));
    if (!TakePacketBytes(r, reinterpret_cast<uint8_t *>(&header), sizeof(header), sizeof(header))) {
        got = GetPackHeader(header);
        r = m_readPos.load(std::memory_order_relaxed);
    }
    if (got != static_cast<int>(sizeof(header)) || header.magic != PACK_MAGIC) {
        KIV_LOGE("GetPackHeader failed, m_bufferName: %s, dataLen: %d", m_bufferName.c_str(), got);
    }
    int count = 0;
    if (header.dataLen != 0) {
        int want = (header.dataLen > static_cast<uint32_t>(m_size)) ? m_size + 1 : static_cast<int>(header.dataLen);
        if (header.magic == PACK_MAGIC && TakePacketBytes(r, dest, cap, want)) {
            count = want;
        } else {
            m_readPos.store(r, std::memory_order_release);
            count = GetData(dest, cap, want);
            r = m_readPos.load(std::memory_order_relaxed);
        }
        if (count != static_cast<int>(header.dataLen)) {
            KIV_LOGE("GetData failed, m_bufferName: %s, dataLen: %d, readBytes :%d", m_bufferName.c_str(), count,
                     static_cast<int>(header.dataLen));
        }
    }
    m_readPos.store(r, std::memory_order_release);
    m_packetsOut.store(taken + 1, std::memory_order_release);
    return count;
}

// A packet that is about to arrive is taken without sleeping: a short spin, then a few yields
// (a producer on the same CPU gets it and writes on until its time is up), before blocking.
// The producer posts only while the reader says it sleeps, once per sleep.
void KivRingBuffer::WaitPacket()
{
    constexpr int SPIN_TRIES = 128;
    constexpr int YIELD_TRIES = 8;
    for (int i = 0; i < SPIN_TRIES; ++i) {
        if (PacketOrStop()) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (int i = 0; i < YIELD_TRIES; ++i) {
        (void)sched_yield();
        if (PacketOrStop()) {
            return;
        }
    }
    for (;;) {
        // A new odd number per sleep: a post meant for an earlier one does not stand for this one.
        uint32_t asleep = m_sleepSeq.load(std::memory_order_relaxed) + 1;
        m_sleepSeq.store(asleep, std::memory_order_relaxed);
        bool fenced = HeavyFence();
        bool ready = PacketOrStop();
        if (!ready) {
            SleepOn(m_wakeSem, fenced);
        }
        m_sleepSeq.store(asleep + 1, std::memory_order_relaxed);
        if (ready || PacketOrStop()) {
            return;
        }
    }
}

void KivRingBuffer::StopReading()
{
    m_readStopped.store(true);
    sem_post(&m_wakeSem);
}

// Only while neither side is active: a stale wake-up would cost the reader one extra check.
void KivRingBuffer::ResumeReading()
{
    m_readStopped.store(false);
    while (sem_trywait(&m_wakeSem) == 0) {
    }
}

} // namespace ZeRingBuffer
