// The engine's one road to the kernel.
#include "channels/kiv_netlink.h"
#include "engine/kiv_server.h"

namespace ZeKivService {

bool KivServer::SendToKernel(const uint8_t *data, uint32_t len)
{
    KernelSender sender;
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        sender = m_kernelSender;
    }
    if (sender) {
        return sender(data, len);
    }
    return ZeNetlink::KivNetlink::GetInstance().SendMsgToKernel(data, len);
}

} // namespace ZeKivService
