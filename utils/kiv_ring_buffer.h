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
    // The producer's check before a write: whether bytes fit, from its last look at the read
    // position, looked at again only when that shows too little (a free count never overstated).
    bool HasRoomFor(int bytes);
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
    int32_t GetPacketCount() const;
    // Bytes of the ring, 0 before InitBuffer.
    int GetSize() const { return (m_buffer != nullptr) ? m_size : 0; }

private:
    // Whether a whole packet is there for the reader, or reading has been stopped.
    bool PacketOrStop() const;
    void WaitPacket();
    void WakeReader();
    int RoomFrom(int32_t writePos, int32_t readPos) const;
    int32_t CopyIn(int32_t writePos, const uint8_t *src, int count);
    bool PutWholePacket(const PackHeader &header, const uint8_t *data, int dataLen);
    void PrefetchAhead(int32_t writePos, int total) const;
    // Copies count bytes of a packet known to be complete, from read position r on.
    bool TakePacketBytes(int32_t &r, uint8_t *dest, int cap, int count) const;

    std::string m_bufferName;
    uint8_t *m_buffer = nullptr;
    int32_t m_size = 0;
    // Fetches the producer's packet count and write position into the consumer's copies.
    void SeeWrites();

    // Each word has one writer and a line of its own (no false sharing): the producer writes
    // m_writePos and m_packetsIn, the consumer m_readPos, m_packetsOut and m_sleepSeq.
    alignas(64) std::atomic<int32_t> m_writePos {0};
    std::atomic<uint32_t> m_packetsIn {0};
    // The producer's last look at m_readPos: free space is re-read only when this shows too little.
    int32_t m_seenReadPos = 0;
    // The sleep (m_sleepSeq) last posted for: one post per sleep, however many packets follow.
    uint32_t m_wokenSeq = 0;
    alignas(64) std::atomic<int32_t> m_readPos {0};
    std::atomic<uint32_t> m_packetsOut {0};
    // The consumer's last look at the producer's words: re-read only once the packets it
    // showed are taken, so a consumer that lags behind does not pull the producer's line per packet.
    uint32_t m_seenPacketsIn = 0;
    int32_t m_seenWritePos = 0;
    // Odd while the reader sleeps or is about to; each sleep takes the next odd number. Apart from
    // the read position: the producer looks at it after every packet.
    alignas(64) std::atomic<uint32_t> m_sleepSeq {0};
    // Posted only for a reader that sleeps (or to stop it); a stale post costs one extra check.
    alignas(64) sem_t m_wakeSem;
    std::atomic<bool> m_readStopped {false};
};

} // namespace ZeRingBuffer

#endif
