// What was assembled under a lock goes to the clients once the lock is released.
#include "engine/kiv_server.h"

namespace ZeKivService {

bool KivServer::Deliver(const KivOutMsg &msg)
{
    auto len = static_cast<uint32_t>(msg.record.size());
    if (msg.kind == KivOutMsg::Kind::IND) {
        return Clients().SendIndMsg(msg.msgId, msg.dataFilter, msg.record.data(), len, msg.json);
    }
    return Clients().SendCnfMsg(msg.clientId, msg.msgId, msg.record.data(), len, msg.json);
}

} // namespace ZeKivService
