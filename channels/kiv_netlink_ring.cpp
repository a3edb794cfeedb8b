/*
 * Returns the manager singleton's own ring, so callers must not delete it.
 */
#include "channels/kiv_netlink_ring.h"

#include "driver/kiv_manager.h"

namespace ZeNetlink {

ZeRingBuffer::KivRingBuffer *KivNetlinkServiceRing()
{
    return &ZeKivService::KivManager::GetInstance().GetRingBuffer();
}

} // namespace ZeNetlink
