#ifndef KIV_CHANNELS_KIV_NETLINK_STATS_H
#define KIV_CHANNELS_KIV_NETLINK_STATS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ZeNetlink {

// Why a datagram of the kernel channel was lost or refused.
enum class NetlinkError : int {
    SEND_FAILED = 0,    // the socket refused a datagram to the kernel
    RECV_FAILED,        // the socket failed a receive
    FOREIGN_SENDER,     // a datagram from anyone but the kernel, dropped
    BAD_LENGTH,         // netlink length shorter than the CHR head or longer than a message
    TRUNCATED,          // netlink length longer than the bytes received
    RING_FULL,          // no room in the ring for a whole message
    FAMILY_FAILED,      // the family request got no usable reply
    COUNT,
};
const char *NetlinkErrorName(NetlinkError kind);

// Sees every datagram of the channel, both directions, as it crosses the socket.
using DatagramTap = void (*)(void *context, int outgoing, const uint8_t *data, uint32_t len);

// Counters and the capture tap of the kernel channel. Counting is lock-free; the tap is called
// under its own lock, so removing it waits for a call still running.
class KivNetlinkStats {
public:
    struct Snapshot {
        uint64_t datagramsIn = 0;
        uint64_t datagramsOut = 0;
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        uint64_t errors[static_cast<int>(NetlinkError::COUNT)] = {};
    };

    void Sent(const uint8_t *data, uint32_t len);
    void Received(const uint8_t *data, uint32_t len);
    void Error(NetlinkError kind);
    // The controller's reply naming the family; a tap set later is handed a copy of it first.
    void KeepFamilyReply(const uint8_t *data, uint32_t len);
    // tap nullptr removes it.
    void SetTap(DatagramTap tap, void *context);
    Snapshot Get() const;
    void Reset();

private:
    void Tap(int outgoing, const uint8_t *data, uint32_t len);

    std::atomic<uint64_t> m_in {0};
    std::atomic<uint64_t> m_out {0};
    std::atomic<uint64_t> m_bytesIn {0};
    std::atomic<uint64_t> m_bytesOut {0};
    std::atomic<uint64_t> m_errors[static_cast<int>(NetlinkError::COUNT)] = {};
    std::atomic<bool> m_tapSet {false};
    std::mutex m_tapMutex;
    DatagramTap m_tap = nullptr;
    void *m_tapContext = nullptr;
    std::vector<uint8_t> m_familyReply;
};

} // namespace ZeNetlink

#endif
