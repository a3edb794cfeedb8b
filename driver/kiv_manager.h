#ifndef KIV_DRIVER_KIV_MANAGER_H
#define KIV_DRIVER_KIV_MANAGER_H

#include "utils/kiv_ring_buffer.h"

namespace ZeKivService {

constexpr const char *KIV_RING_BUFFER_NAME = "kivService RingBuffer";
constexpr int KIV_RING_BUFFER_SIZE = 0x20000;

// Brings the service up and down; owns the ring between the netlink reader and the engine.
// Never destroyed, like the engine and the registry: exiting without a stop frees nothing that
// a running thread still uses.
class KivManager {
public:
    static KivManager &GetInstance();
    KivManager(const KivManager &) = delete;
    KivManager &operator=(const KivManager &) = delete;

    // Runs the start steps in order and stops at the first failure; nothing is rolled back.
    bool StartWork();
    void StopWork();
    // Wires the layers to each other: the ring to the netlink reader and the engine, the client
    // registry to the engine and the modem-log bridge. The first step of StartWork.
    void ConnectLayers();

    // The ring the netlink reader fills and the engine reads.
    ZeRingBuffer::KivRingBuffer &Ring() { return m_ringBuffer; }

private:
    KivManager() = default;
    ~KivManager();
    static KivManager *Create(unsigned char *storage);

    // The netlink reader writes into it, the engine's report thread reads from it.
    ZeRingBuffer::KivRingBuffer m_ringBuffer;
};

} // namespace ZeKivService

#endif
