// Inbound routing and outbound delivery of client messages.
#include "clients/kiv_service_manager.h"

#include <chrono>
#include <cstdint>

#include "channels/modemlog_api.h"
#include "engine/kiv_server.h"
#include "message_option.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t CNF_MIN_LEN = 12;
constexpr uint32_t IND_MIN_LEN = 20;
constexpr uint32_t NOTIFY_MIN_LEN = 12;
constexpr uint32_t MODEMLOG_HEAD_LEN = 8;
// The 8-byte head plus at least one byte of data.
constexpr uint32_t MODEMLOG_REPLY_MIN_LEN = 9;

// Keeps the low bits of the address, to fit the 0x%x of the log lines.
unsigned int AddrLow(const void *p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}
} // namespace

// Routes a request by message id. Ids from 0x1000 up go to the engine with the client head still
// in front; lower ids are rebuilt as a modem-log message with an 8-byte head of its own.
void KivServiceManager::PreProcReqMsg(uint32_t clientId, const uint8_t *msg, uint32_t length)
{
    // With at least 24 bytes present the head can be read, and length - ZE_MSG_HEAD_LEN further
    // down cannot wrap below zero.
    if (msg == nullptr || length < ZE_MIN_REQ_LEN) {
        KIV_LOGE("invalid msg data: 0x%x, msgLen: %u", AddrLow(msg), length);
        return;
    }
    ZeMsgPacket head = ReadMsgHead(msg);
    if (head.msgId >= ZE_MSG_ID_ENGINE_FIRST) {
        KivServer::GetInstance().ProcReqMsg(clientId, msg, length);
        return;
    }
    // The head's msgLen is outside input: the sub-message must stay inside the bytes received.
    if (head.msgLen < MODEMLOG_HEAD_LEN || head.msgLen > length - ZE_MSG_HEAD_LEN) {
        KIV_LOGE("invalid msg data: 0x%x, msgLen: %u", AddrLow(msg), head.msgLen);
        return;
    }
    uint32_t subLen = head.msgLen;
    // The copy starts after the client head, and its first 8 bytes are then overwritten: bytes 0-3
    // with the first word of the request, 4-5 with the message id, 6-7 with the data length. A
    // msgLen of 20 gives a 20-byte sub-message with a data length of 12.
    std::vector<uint8_t> sub(msg + ZE_MSG_HEAD_LEN, msg + ZE_MSG_HEAD_LEN + subLen);
    if (memcpy_s(sub.data(), sub.size(), msg, sizeof(uint32_t)) != EOK) {
        KIV_LOGE("memcpy_s failed, msgLen: %u", subLen);
        return;
    }
    uint16_t dataLen = static_cast<uint16_t>(subLen - MODEMLOG_HEAD_LEN);
    WriteLe16(sub.data() + 4, head.msgId);
    WriteLe16(sub.data() + 6, dataLen);
    (void)ModemlogApi::ProcModemlogReq(clientId, sub.data(), subLen);
    KIV_LOGD("Proc modemlogcat ReqMsg, msgId: %u, msgLen: %u", head.msgId, dataLen);
}

// Takes a modem-log reply back to its client. The id is read from offset 4 before the 8-byte head
// is zeroed, and the zeroing is done on a copy because msg is read-only. The zeroed head stays in
// the delivered body, so length does not change.
void KivServiceManager::PostProcCnfMsg(uint32_t clientId, const uint8_t *msg, uint32_t length)
{
    if (msg == nullptr || length < MODEMLOG_REPLY_MIN_LEN) {
        KIV_LOGE("invalid msg data: 0x%x, msgLen: %u", AddrLow(msg), length);
        return;
    }
    uint16_t msgId = ReadLe16(msg + 4);
    std::vector<uint8_t> reply(msg, msg + length);
    if (memset_s(reply.data(), reply.size(), 0, MODEMLOG_HEAD_LEN) != EOK) {
        KIV_LOGE("memset_s failed, msgLen: %u", length);
        return;
    }
    // Modem-log replies from 9 bytes on are delivered; the 12-byte minimum is that of engine records.
    (void)DeliverCnfMsg(clientId, msgId, reply.data(), length, std::string());
}

// Applies the minimum length of engine records, then shares DeliverCnfMsg with the modem-log path.
bool KivServiceManager::SendCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                                   const std::string &json)
{
    if (msg == nullptr || length < CNF_MIN_LEN) {
        KIV_LOGE("invalid msg data, clientId: %u, msgId: 0x%x, msgLen: %u", clientId, msgId, length);
        return false;
    }
    return DeliverCnfMsg(clientId, msgId, msg, length, json);
}

// The caller holds m_mutex. The copied reference keeps the callback alive even if the entry is
// erased during the call. One client can have several tickets, and a multimap iterator stays valid
// while other tickets are added or erased.
KivServiceManager::Delivery KivServiceManager::HandOut(uint32_t clientId, const KivClientInfo &info)
{
    Delivery delivery;
    delivery.callback = info.callback;
    delivery.ticket = m_inFlight.emplace(clientId, std::this_thread::get_id());
    return delivery;
}

// Must follow each HandOut exactly once and be called without m_mutex, which it locks itself.
void KivServiceManager::Returned(Delivery &delivery)
{
    // The reference goes first, so that a removal that returned holds none.
    delivery.callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.erase(delivery.ticket);
    }
    // All waiters are woken, since removals of different clients may be waiting and each checks
    // only its own id.
    m_returnedCv.notify_all();
}

// A snapshot in ascending id order. It lets the send loops run callbacks without holding m_mutex
// or an iterator into a map that may change meanwhile.
std::vector<uint32_t> KivServiceManager::ClientIds()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint32_t> ids;
    ids.reserve(m_clients.size());
    for (const auto &entry : m_clients) {
        ids.push_back(entry.first);
    }
    return ids;
}

void KivServiceManager::WaitDeliveries(uint32_t clientId, bool selfRemoval)
{
    if (selfRemoval) {
        return;
    }
    std::thread::id self = std::this_thread::get_id();
    // Evaluated by wait_for with m_mutex held, which is what makes reading m_inFlight here
    // correct.
    auto done = [this, clientId, self] {
        auto range = m_inFlight.equal_range(clientId);
        for (auto it = range.first; it != range.second; ++it) {
            // A ticket of this very thread means the removal was called from inside that callback;
            // waiting for it would mean waiting for ourselves.
            if (it->second != self) {
                return false;
            }
        }
        return true;
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    // A timeout is only logged: the entry is already erased, and DeleteClient still reports
    // success.
    if (!m_returnedCv.wait_for(lock, std::chrono::seconds(OHOS::MessageOption::TF_WAIT_TIME), done)) {
        KIV_LOGE("DeleteClient, deliveries still running, clientId: %u", clientId);
    }
}

// Sends one control message to one client. The lock covers the look-up and hand-out only; packing
// and the callback run without it, so a slow client does not hold up the registry.
bool KivServiceManager::DeliverCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                                      const std::string &json)
{
    Delivery delivery;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_clients.find(clientId);
        if (it == m_clients.end()) {
            KIV_LOGE("SendCnfMsg, clientId not found: %u", clientId);
            return false;
        }
        if (it->second.callback == nullptr) {
            KIV_LOGE("IKivCallback is a nullptr");
            return false;
        }
        delivery = HandOut(clientId, it->second);
    }
    std::vector<uint8_t> pack;
    // Rewrites length to the value reported to the client, so the callback and the log lines below
    // no longer show the record's own length.
    FillMsgPack(pack, msgId, msg, length, json);
    if (pack.empty()) {
        // The ticket has to go back on this path too, otherwise a later removal of the client
        // would wait until its timeout.
        Returned(delivery);
        return false; // a group result without text: logged by the pack, nothing to deliver
    }
    int32_t ret = delivery.callback->OnCtrlMsgRecv(pack, length);
    Returned(delivery);
    if (ret != 0) {
        KIV_LOGE("OnCtrlMsgRecv failed, clientId: %u, msgId: 0x%x, msgLen:%u, ret:%d", clientId, msgId, length, ret);
        return false;
    }
    KIV_LOGD("OnCtrlMsgRecv succeed, clientId: %u, msgId: 0x%x, msgLen:%u", clientId, msgId, length);
    return true;
}

// Builds the pack once and offers it to each client whose mask shares a bit with dataFilter. The
// result tells whether a pack was built, not whether it arrived: it is true even when no client
// matches or a callback fails.
bool KivServiceManager::SendIndMsg(uint32_t msgId, uint32_t dataFilter, const uint8_t *msg, uint32_t length,
                                   const std::string &json)
{
    if (msg == nullptr || length < IND_MIN_LEN) {
        KIV_LOGE("invalid msg data, msgId: 0x%x, msgLen: %u", msgId, length);
        return false;
    }
    std::vector<uint8_t> pack;
    FillMsgPack(pack, msgId, msg, length, json);
    if (pack.empty()) {
        return false; // a group result without text: logged by the pack, nothing to deliver
    }
    // One client at a time, each looked up again: a client removed meanwhile gets nothing more.
    for (uint32_t clientId : ClientIds()) {
        Delivery delivery;
        {
            // Held for the look-up only and released before the callback, so a client may call
            // back into the registry from it.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_clients.find(clientId);
            if (it == m_clients.end() || !CheckDataFilter(dataFilter, it->second.funcFilter) ||
                it->second.callback == nullptr) {
                continue;
            }
            delivery = HandOut(clientId, it->second);
        }
        int32_t ret = delivery.callback->OnDataMsgRecv(pack, length);
        Returned(delivery);
        if (ret != 0) {
            KIV_LOGE("OnDataMsgRecv failed, clientId: %u, msgId: 0x%x, msgLen:%u, ret:%d", clientId, msgId, length,
                     ret);
            // A failing client is logged and skipped, and the remaining ones still get the
            // message.
            continue;
        }
        KIV_LOGD("OnDataMsgRecv succeed, clientId: %u, msgId: 0x%x, msgLen:%u", clientId, msgId, length);
    }
    return true;
}

// Goes to the control callback of each registered client, whatever its subscription mask. As in
// SendIndMsg, a failed callback does not change the result.
bool KivServiceManager::SendNotifyMsg(uint32_t msgId, const uint8_t *msg, uint32_t length)
{
    if (msg == nullptr || length < NOTIFY_MIN_LEN) {
        KIV_LOGE("invalid msg data, msgId: 0x%x, msgLen: %u", msgId, length);
        return false;
    }
    std::vector<uint8_t> pack;
    FillMsgPack(pack, msgId, msg, length, std::string());
    for (uint32_t clientId : ClientIds()) {
        Delivery delivery;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_clients.find(clientId);
            if (it == m_clients.end() || it->second.callback == nullptr) {
                continue;
            }
            delivery = HandOut(clientId, it->second);
        }
        int32_t ret = delivery.callback->OnCtrlMsgRecv(pack, length);
        Returned(delivery);
        if (ret != 0) {
            KIV_LOGE("OnCtrlMsgRecv failed, clientId: %u, msgId: 0x%x, msgLen:%u, ret:%d", clientId, msgId, length,
                     ret);
            continue;
        }
        KIV_LOGD("OnCtrlMsgRecv succeed, clientId: %u, msgId: 0x%x", clientId, msgId);
    }
    return true;
}

// Builds its pack directly instead of through FillMsgPack, so length is never rewritten: 100 bytes
// of data make a 112-byte pack reported as 100. Any length above zero is accepted. Only clients
// with the AMC bit are called, on their control callback.
bool KivServiceManager::SendAmcMsg(const uint8_t *data, uint32_t length)
{
    if (data == nullptr || length == 0) {
        KIV_LOGE("invalid msg data, msgLen: %u", length);
        return false;
    }
    std::vector<uint8_t> pack(static_cast<size_t>(length) + ZE_MSG_HEAD_LEN, 0);
    WriteMsgHead(pack.data(), ZeMsgPacket {ZE_MSG_MAGIC, MSG_ID_AMC, 0, length});
    if (memcpy_s(pack.data() + ZE_MSG_HEAD_LEN, pack.size() - ZE_MSG_HEAD_LEN, data, length) != EOK) {
        KIV_LOGE("memcpy_s failed, msgLen: %u", length);
        return false;
    }
    for (uint32_t clientId : ClientIds()) {
        Delivery delivery;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_clients.find(clientId);
            if (it == m_clients.end() || !CheckDataFilter(ZE_FUNC_FILTER_AMC, it->second.funcFilter) ||
                it->second.callback == nullptr) {
                continue;
            }
            delivery = HandOut(clientId, it->second);
        }
        // AMC reports carry the data length, not the pack length.
        int32_t ret = delivery.callback->OnCtrlMsgRecv(pack, length);
        Returned(delivery);
        if (ret != 0) {
            KIV_LOGE("OnCtrlMsgRecv failed, clientId: %u, msgId: 0x%x, msgLen:%u, ret:%d", clientId, MSG_ID_AMC,
                     length, ret);
            continue;
        }
        KIV_LOGD("OnCtrlMsgRecv succeed, clientId: %u, msgId: 0x%x, msgLen:%u", clientId, MSG_ID_AMC, length);
    }
    return true;
}

} // namespace ZeKivService
