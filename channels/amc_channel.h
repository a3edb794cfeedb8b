#ifndef KIV_CHANNELS_AMC_CHANNEL_H
#define KIV_CHANNELS_AMC_CHANNEL_H

#include <cstdint>
#include <shared_mutex>

namespace ZeKivService {

// The modem's AMC port, a serial-like character device (under $KIV_SYSROOT on Linux).
extern const char *const AMC_VCOM_DEV;
// Reads are never larger than this, and buffers handed to RecvAmcMsg never smaller.
constexpr uint32_t AMC_READ_MAX = 8192;

// One write per request, one read per report; no framing of its own.
class AmcChannel {
public:
    AmcChannel();
    ~AmcChannel();
    AmcChannel(const AmcChannel &) = delete;
    AmcChannel &operator=(const AmcChannel &) = delete;

    bool OpenVcom();
    void CloseVcom();
    bool SendAmcMsg(const uint8_t *data, uint32_t len);
    // received is set only when bytes were read or the wait timed out (0).
    bool RecvAmcMsg(uint8_t *buf, uint32_t bufLen, uint32_t &received);
    // Releases a reader from its wait, and keeps every later wait short until the next open,
    // so the reader can be stopped before the descriptor is closed.
    void WakeReader();
    bool IsOpen();

private:
    // Exclusive for open and close, shared for reads and writes: a descriptor number is never
    // closed (and reused by another descriptor) while a read or a write may still use it.
    std::shared_mutex m_fdMutex;
    int32_t m_vcomFd = -1;
    int32_t m_wakeFd = -1;
};

} // namespace ZeKivService

#endif
