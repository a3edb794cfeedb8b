#include "utils/kiv_ring_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeRingBuffer {

KivRingBuffer::KivRingBuffer()
{
    sem_init(&m_packetSem, 0, 0);
}

KivRingBuffer::~KivRingBuffer()
{
    free(m_buffer);
    m_buffer = nullptr;
    sem_destroy(&m_packetSem);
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
    m_packetCnt.store(0);
    m_writePos.store(0);
    m_readPos.store(0);
    KIV_LOGI("create ring buffer succeed: %s", m_bufferName.c_str());
    return true;
}

void KivRingBuffer::ClearData()
{
    m_packetCnt.store(0);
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

int KivRingBuffer::PutData(const uint8_t *data, int len)
{
    if (data == nullptr || len <= 0 || m_size == 0 || m_buffer == nullptr) {
        KIV_LOGE("invalid params, dataLen: %d, m_bufferName: %s", len, m_bufferName.c_str());
        return 0;
    }
    int32_t r = m_readPos.load(std::memory_order_acquire);
    int32_t w = m_writePos.load(std::memory_order_relaxed);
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
    m_packetCnt.fetch_add(1);
    sem_post(&m_packetSem);
    return len;
}

int KivRingBuffer::GetPackHeader(PackHeader &header)
{
    int ret = memset_s(&header, sizeof(header), 0, sizeof(header));
    if (ret != EOK) {
        KIV_LOGE("memset_s failed, errno: %d", ret);
    }
    return GetData(reinterpret_cast<uint8_t *>(&header), sizeof(header), sizeof(header));
}

int KivRingBuffer::ReadDataPacket(uint8_t *dest, int cap, PackHeader &header)
{
    if (m_packetCnt.load() == 0) {
        if (m_readStopped.load()) {
            (void)memset_s(&header, sizeof(header), 0, sizeof(header));
            return 0;
        }
        KIV_LOGD("[%s] ring buffer is empty, packetCnt: %d", m_bufferName.c_str(), 0);
    }
    WaitPacket();
    if (m_packetCnt.load() == 0) {
        // Woken by StopReading, not by a packet.
        (void)memset_s(&header, sizeof(header), 0, sizeof(header));
        return 0;
    }
    int got = GetPackHeader(header);
    if (got != static_cast<int>(sizeof(header)) || header.magic != PACK_MAGIC) {
        KIV_LOGE("GetPackHeader failed, m_bufferName: %s, dataLen: %d", m_bufferName.c_str(), got);
    }
    int count = 0;
    if (header.dataLen != 0) {
        int want = (header.dataLen > static_cast<uint32_t>(m_size)) ? m_size + 1 : static_cast<int>(header.dataLen);
        count = GetData(dest, cap, want);
        if (count != static_cast<int>(header.dataLen)) {
            KIV_LOGE("GetData failed, m_bufferName: %s, dataLen: %d, readBytes :%d", m_bufferName.c_str(), count,
                     static_cast<int>(header.dataLen));
        }
    }
    m_packetCnt.fetch_sub(1);
    return count;
}

// A packet that is about to arrive is taken without sleeping: a short spin on the semaphore
// before blocking saves the producer a wake-up call per packet when the reader keeps pace.
void KivRingBuffer::WaitPacket()
{
    constexpr int SPIN_TRIES = 256;
    for (int i = 0; i < SPIN_TRIES; ++i) {
        if (sem_trywait(&m_packetSem) == 0) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    while (sem_wait(&m_packetSem) != 0 && errno == EINTR) {
    }
}

void KivRingBuffer::StopReading()
{
    m_readStopped.store(true);
    sem_post(&m_packetSem);
}

void KivRingBuffer::ResumeReading()
{
    m_readStopped.store(false);
    while (sem_trywait(&m_packetSem) == 0) {
    }
    // Posts of packets still unread stay owed to the reader.
    for (int32_t i = 0; i < m_packetCnt.load(); ++i) {
        sem_post(&m_packetSem);
    }
}

} // namespace ZeRingBuffer
