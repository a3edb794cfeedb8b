#ifndef KIV_ENGINE_KIV_CLIENT_SINK_H
#define KIV_ENGINE_KIV_CLIENT_SINK_H

#include <cstdint>
#include <string>

namespace ZeKivService {

// What the engine needs of the client layer, which sits above it; the driver wires the client
// registry in at start. The send calls queue for each client and return without waiting on one;
// callers still hold no engine lock (a full queue gives a client up, which takes registry locks).
class KivClientSink {
public:
    virtual ~KivClientSink() = default;
    // To one client; true when queued for it. The record bytes are only read.
    virtual bool SendCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                            const std::string &json) = 0;
    // To every client whose mask admits dataFilter.
    virtual bool SendIndMsg(uint32_t msgId, uint32_t dataFilter, const uint8_t *msg, uint32_t length,
                            const std::string &json) = 0;
    // To every client.
    virtual bool SendNotifyMsg(uint32_t msgId, const uint8_t *msg, uint32_t length) = 0;
    // To every AMC subscriber.
    virtual bool SendAmcMsg(const uint8_t *data, uint32_t length) = 0;
    virtual bool GetClientInfo(uint32_t clientId, uint32_t &funcFilter, uint32_t &dataFormat) = 0;
    virtual bool CheckDataFilter(uint32_t dataFilter, uint32_t funcFilter) = 0;
    // A 0x1001 request: the client layer keeps each client's data format.
    virtual void ProcDataFormatReq(uint32_t clientId, const uint8_t *payload, uint32_t length) = 0;
};

} // namespace ZeKivService

#endif
