/*
 * Counts traffic and errors in independent atomics and passes datagrams to an optional tap.
 * Senders and the reader may count at the same time without a lock. The mutex covers the tap, its
 * context and the saved family reply, and is held during tap calls, so a tap must not call SetTap
 * or Reset.
 */
#include "channels/kiv_netlink_stats.h"

namespace ZeNetlink {

const char *NetlinkErrorName(NetlinkError kind)
{
    // The order must follow the enum, whose value is the index.
    static const char *const NAMES[] = {"send_failed", "recv_failed", "foreign_sender", "bad_length",
                                        "truncated",   "ring_full",   "family_failed"};
    int index = static_cast<int>(kind);
    return (index >= 0 && index < static_cast<int>(NetlinkError::COUNT)) ? NAMES[index] : "unknown";
}

void KivNetlinkStats::Sent(const uint8_t *data, uint32_t len)
{
    m_out.fetch_add(1);
    m_bytesOut.fetch_add(len);
    Tap(1, data, len);
}

void KivNetlinkStats::Received(const uint8_t *data, uint32_t len)
{
    m_in.fetch_add(1);
    m_bytesIn.fetch_add(len);
    Tap(0, data, len);
}

// A kind outside the enum is ignored rather than written past the array.
void KivNetlinkStats::Error(NetlinkError kind)
{
    int index = static_cast<int>(kind);
    if (index >= 0 && index < static_cast<int>(NetlinkError::COUNT)) {
        m_errors[index].fetch_add(1);
    }
}

void KivNetlinkStats::KeepFamilyReply(const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> lock(m_tapMutex);
    m_familyReply.assign(data, data + len);
}

void KivNetlinkStats::SetTap(DatagramTap tap, void *context)
{
    std::lock_guard<std::mutex> lock(m_tapMutex);
    // A capture that starts after the family was resolved still needs the id's name.
    if (tap != nullptr && m_tap == nullptr && !m_familyReply.empty()) {
        tap(context, 0, m_familyReply.data(), static_cast<uint32_t>(m_familyReply.size()));
    }
    m_tap = tap;
    m_tapContext = context;
    m_tapSet.store(tap != nullptr);
}

// The relaxed flag only spares the lock when no tap is set; m_tap is tested again under the lock
// because it may just have been removed.
void KivNetlinkStats::Tap(int outgoing, const uint8_t *data, uint32_t len)
{
    if (!m_tapSet.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_tapMutex);
    if (m_tap != nullptr) {
        m_tap(m_tapContext, outgoing, data, len);
    }
}

// Counters are loaded one by one, so a snapshot taken during traffic may mix moments.
KivNetlinkStats::Snapshot KivNetlinkStats::Get() const
{
    Snapshot s;
    s.datagramsIn = m_in.load();
    s.datagramsOut = m_out.load();
    s.bytesIn = m_bytesIn.load();
    s.bytesOut = m_bytesOut.load();
    for (int i = 0; i < static_cast<int>(NetlinkError::COUNT); ++i) {
        s.errors[i] = m_errors[i].load();
    }
    return s;
}

void KivNetlinkStats::Reset()
{
    m_in.store(0);
    m_out.store(0);
    m_bytesIn.store(0);
    m_bytesOut.store(0);
    for (auto &e : m_errors) {
        e.store(0);
    }
    std::lock_guard<std::mutex> lock(m_tapMutex);
    m_familyReply.clear();
}

} // namespace ZeNetlink
