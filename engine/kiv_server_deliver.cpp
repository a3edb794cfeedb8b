// The engine's roads to its clients: one per kind, so the client layer behind them is one swap.
#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"

namespace ZeKivService {

bool KivServer::DeliverCnf(uint32_t clientId, uint32_t msgId, const uint8_t *data, uint32_t len,
                           const std::string &json)
{
    return KivServiceManager::GetInstance().SendCnfMsg(clientId, msgId, data, len, json);
}

bool KivServer::DeliverInd(uint32_t msgId, uint32_t dataFilter, const uint8_t *data, uint32_t len,
                           const std::string &json)
{
    return KivServiceManager::GetInstance().SendIndMsg(msgId, dataFilter, data, len, json);
}

bool KivServer::DeliverNotify(uint32_t msgId, const uint8_t *data, uint32_t len)
{
    return KivServiceManager::GetInstance().SendNotifyMsg(msgId, data, len);
}

bool KivServer::Deliver(const KivOutMsg &msg)
{
    auto len = static_cast<uint32_t>(msg.record.size());
    if (msg.kind == KivOutMsg::Kind::IND) {
        return DeliverInd(msg.msgId, msg.dataFilter, msg.record.data(), len, msg.json);
    }
    return DeliverCnf(msg.clientId, msg.msgId, msg.record.data(), len, msg.json);
}

} // namespace ZeKivService
