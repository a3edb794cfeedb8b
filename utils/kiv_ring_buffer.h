#ifndef KIV_UTILS_KIV_RING_BUFFER_H
#define KIV_UTILS_KIV_RING_BUFFER_H

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace ZeRingBuffer {

constexpr uint32_t PACK_MAGIC = 0x9F9F9F9F;
constexpr int PACK_MSG_HEAD_LEN = 12;
constexpr int RING_BUFFER_MAX_LEN = 0x200000;

#pragma pack(push, 1)
struct PackHeader {
    uint32_t magic;
    uint8_t msgHead[PACK_MSG_HEAD_LEN];
    uint32_t dataLen;
};
#pragma pack(pop)
static_assert(sizeof(PackHeader) == 20, "PackHeader is 20 bytes");

// Byte ring carrying whole packets from one producer thread to one consumer thread.
class KivRingBuffer {
public:
    KivRingBuffer();
    ~KivRingBuffer();
    KivRingBuffer(const KivRingBuffer &) = delete;
    KivRingBuffer &operator=(const KivRingBuffer &) = delete;

    bool InitBuffer(const char *name, int size);
    void ClearData();
    bool IsEmpty() const;
    void UpdateAtomicPosVal(int32_t &readPos, int32_t &writePos) const;
    int GetFreeBytes() const;
    int PutData(const uint8_t *data, int len);
    int GetData(uint8_t *dest, int cap, int want);
    int WriteDataPacket(const uint8_t *packet, int len);
    int ReadDataPacket(uint8_t *dest, int cap, PackHeader &header);
    int GetPackHeader(PackHeader &header);

    // Releases a consumer blocked in ReadDataPacket: once the packets already written are
    // read, reads return 0 with a cleared header instead of blocking.
    void StopReading();
    // Undoes StopReading; like ClearData, only while neither side is active.
    void ResumeReading();
    int32_t GetPacketCount() const { return m_packetCnt.load(); }
    // Bytes of the ring, 0 before InitBuffer.
    int GetSize() const { return (m_buffer != nullptr) ? m_size : 0; }

private:
    void WaitPacket();

    std::string m_bufferName;
    uint8_t *m_buffer = nullptr;
    int32_t m_size = 0;
    // Producer-written and consumer-written words on lines of their own (no false sharing).
    alignas(64) std::atomic<int32_t> m_writePos {0};
    alignas(64) std::atomic<int32_t> m_readPos {0};
    alignas(64) std::atomic<int32_t> m_packetCnt {0};
    alignas(64) sem_t m_packetSem;
    std::atomic<bool> m_readStopped {false};
};

} // namespace ZeRingBuffer

#endif
