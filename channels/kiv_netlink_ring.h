#ifndef KIV_CHANNELS_KIV_NETLINK_RING_H
#define KIV_CHANNELS_KIV_NETLINK_RING_H

#include "utils/kiv_ring_buffer.h"

namespace ZeNetlink {

// The service's packet ring (KivManager's), which the netlink reader fills.
ZeRingBuffer::KivRingBuffer *KivNetlinkServiceRing();

} // namespace ZeNetlink

#endif
