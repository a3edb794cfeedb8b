#include "channels/kiv_netlink_ring.h"

#include "utils/kiv_logger.h"

namespace ZeNetlink {

ZeRingBuffer::KivRingBuffer *KivNetlinkServiceRing()
{
    KIV_LOGE("service ring buffer not available");
    return nullptr;
}

} // namespace ZeNetlink
