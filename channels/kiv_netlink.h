#ifndef KIV_CHANNELS_KIV_NETLINK_H
#define KIV_CHANNELS_KIV_NETLINK_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "channels/kiv_netlink_stats.h"
#include "utils/kiv_ring_buffer.h"
#include "utils/wex_thread.h"

namespace ZeNetlink {

// Head in front of the CHR message in every message from the kernel.
constexpr int KIV_SERVICE_IND_HDR_LEN = 48;
constexpr uint32_t KIV_NETLINK_RECV_BUF_LEN = 4144;
constexpr uint32_t KIV_NETLINK_MSG_BUF_LEN = 4116;
constexpr uint32_t KIV_KERNEL_MSG_MAX_LEN = 4096;
constexpr uint32_t KIV_GENL_HDR_LEN = 20; // netlink header (16) + generic netlink header (4)
constexpr int KIV_NETLINK_GENERIC = 16;
constexpr const char *KIV_GENL_FAMILY_NAME = "kiv_genl";

// The service's channel to the kernel's modem driver over the generic netlink family "kiv_genl".
class KivNetlink {
public:
    static KivNetlink &GetInstance();

    bool InitBuffer();
    bool OpenNetlink();
    void CloseNetlink();
    bool SendToKernel(const uint8_t *data, uint32_t len, uint32_t &sent);
    bool RecvFromKernel(uint8_t *buf, uint32_t size, uint32_t &received);
    bool SendFamilyNameToKernel(const char *name, uint32_t len);
    int32_t GetFamilyId();
    bool SendMsgToKernel(const uint8_t *data, uint32_t len);
    bool RecvMsgFromKernel();
    static void MsgRecvProc(void *arg);
    bool StartKivMsgProc();
    void StopKivMsgProc();

    // The ring the reader writes into, handed over by the driver at start (tests: their own).
    void SetRingBuffer(ZeRingBuffer::KivRingBuffer *ring) { m_ring.store(ring); }
    uint32_t GetErrorCount() const { return m_errorcnt.load(); }
    uint32_t GetResolvedFamilyId() const { return m_familyId.load(); }
    int32_t GetNetlinkFd() const { return m_netlinkFd.load(); }
    bool IsReaderRunning() const;
    // Datagrams in and out, errors by kind, and the capture tap.
    KivNetlinkStats &Stats() { return m_stats; }
    // Forgets the resolved family id, the error count, the counters and a past stop; tests and
    // fuzzing reuse one channel.
    void ResetState();

    KivNetlink(const KivNetlink &) = delete;
    KivNetlink &operator=(const KivNetlink &) = delete;

private:
    KivNetlink();
    ~KivNetlink();

    ZeRingBuffer::KivRingBuffer *GetRing() const;
    // Waits until fd or the stop event is readable; 1 readable, 0 time-out or stop, -1 error.
    int WaitReadable(int timeoutMs);
    bool RecvFamilyReply(uint8_t *buf, uint32_t size, uint32_t &received);
    bool WaitReaderGone();
    bool StopReader();

    std::unique_ptr<WexThreadManager::WexThread> recvThread;
    std::unique_ptr<uint8_t[]> recvBuf;
    std::atomic<uint32_t> m_familyId {0};
    int32_t m_netlinkPort = KIV_NETLINK_GENERIC;
    std::atomic<uint32_t> m_pid {0};
    std::atomic<int32_t> m_netlinkFd {-1};
    std::atomic<uint32_t> m_errorcnt {0};
    // Wakes the reader out of its wait at stop.
    int m_wakeFd = -1;
    std::atomic<bool> m_stopping {false};
    std::atomic<ZeRingBuffer::KivRingBuffer *> m_ring {nullptr};
    KivNetlinkStats m_stats;
};

} // namespace ZeNetlink

#endif
