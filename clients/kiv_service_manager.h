#ifndef KIV_CLIENTS_KIV_SERVICE_MANAGER_H
#define KIV_CLIENTS_KIV_SERVICE_MANAGER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clients/kiv_msg_packet.h"

namespace ZeKivService {

// The registry of connected clients, and the framing and delivery of every client message.
class KivServiceManager {
public:
    static KivServiceManager &GetInstance();

    bool RegisterService();
    void StopService();

    bool GetClientInfo(uint32_t clientId, uint32_t &funcFilter, uint32_t &dataFormat);
    // Payload of a 0x1001 request: KitFlag, then the format word at offset 8.
    void ProcDataFormatReq(uint32_t clientId, const uint8_t *payload, uint32_t length);
    bool CheckDataFilter(uint32_t dataFilter, uint32_t funcFilter);

    // A request accepted by SendKivMsg: head + payload, length bytes in all.
    void PreProcReqMsg(uint32_t clientId, const uint8_t *msg, uint32_t length);
    // A control message of the modem-log library for clientId.
    void PostProcCnfMsg(uint32_t clientId, const uint8_t *msg, uint32_t length);

    // The record bytes are only read; JSON length fields are written into the pack.
    bool SendCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                    const std::string &json = std::string());
    bool SendIndMsg(uint32_t msgId, uint32_t dataFilter, const uint8_t *msg, uint32_t length,
                    const std::string &json = std::string());
    bool SendNotifyMsg(uint32_t msgId, const uint8_t *msg, uint32_t length);
    bool SendAmcMsg(const uint8_t *data, uint32_t length);

    // On return length holds the length reported to the client with the pack.
    void FillMsgPack(std::vector<uint8_t> &pack, uint32_t msgId, const uint8_t *msg, uint32_t &length,
                     const std::string &json);
    void FillGroupMsgPack(const std::string &json, const ZeMsgPacket &head, std::vector<uint8_t> &pack,
                          const uint8_t *msg, uint32_t &length);

    KivServiceManager(const KivServiceManager &) = delete;
    KivServiceManager &operator=(const KivServiceManager &) = delete;

private:
    KivServiceManager() = default;
    ~KivServiceManager() = default;

    std::mutex m_mutex;
};

} // namespace ZeKivService

#endif
