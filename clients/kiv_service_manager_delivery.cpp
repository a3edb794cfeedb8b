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
constexpr uint32_t MODEMLOG_REPLY_MIN_LEN = 9;

unsigned int AddrLow(const void *p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}
} // namespace

void KivServiceManager::PreProcReqMsg(uint32_t clientId, const uint8_t *msg, uint32_t length)
{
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

bool KivServiceManager::SendCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                                   const std::string &json)
{
    if (msg == nullptr || length < CNF_MIN_LEN) {
        KIV_LOGE("invalid msg data, clientId: %u, msgId: 0x%x, msgLen: %u", clientId, msgId, length);
        return false;
    }
    return DeliverCnfMsg(clientId, msgId, msg, length, json);
}

// Deliveries run on each client's own thread, in the order queued for that client; different
// clients are served at the same time, so the order in which a broadcast reaches one client and
// another is no longer fixed (it used to go to one client after another in ascending id order).
// A removal still waits for the delivery already running for that client and drops the rest.
KivServiceManager::Pack KivServiceManager::MakePack(std::vector<uint8_t> &&bytes)
{
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

void KivServiceManager::Broadcast(const KivClientQueue::Message &message, bool everyone, uint32_t dataFilter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_clients) {
        const KivClientInfo &info = entry.second;
        if (!everyone && !CheckDataFilter(dataFilter, info.funcFilter)) {
            continue;
        }
        if (info.callback == nullptr || info.queue == nullptr) {
            continue;
        }
        (void)info.queue->Post(message);
    }
}

bool KivServiceManager::WaitDeliveriesDone(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::shared_ptr<KivClientQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &entry : m_clients) {
            if (entry.second.queue != nullptr) {
                queues.push_back(entry.second.queue);
            }
        }
    }
    bool done = true;
    for (const auto &queue : queues) {
        done = queue->WaitIdle(deadline) && done;
    }
    return done;
}

bool KivServiceManager::HasCallback(uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(clientId);
    if (it == m_clients.end()) {
        KIV_LOGE("SendCnfMsg, clientId not found: %u", clientId);
        return false;
    }
    if (it->second.callback == nullptr || it->second.queue == nullptr) {
        KIV_LOGE("IKivCallback is a nullptr");
        return false;
    }
    return true;
}

bool KivServiceManager::DeliverCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                                      const std::string &json)
{
    if (!HasCallback(clientId)) {
        return false;
    }
    std::vector<uint8_t> bytes;
    FillMsgPack(bytes, msgId, msg, length, json);
    if (bytes.empty()) {
        return false; // a group result without text: logged by the pack, nothing to deliver
    }
    KivClientQueue::Message message {MakePack(std::move(bytes)), length, msgId, KivClientQueue::Kind::CTRL};
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(clientId);
    if (it == m_clients.end() || it->second.queue == nullptr) {
        KIV_LOGE("SendCnfMsg, clientId not found: %u", clientId); // removed meanwhile
        return false;
    }
    // Queued counts as sent; the delivery thread logs what the callback answers.
    return it->second.queue->Post(std::move(message));
}

bool KivServiceManager::SendIndMsg(uint32_t msgId, uint32_t dataFilter, const uint8_t *msg, uint32_t length,
                                   const std::string &json)
{
    if (msg == nullptr || length < IND_MIN_LEN) {
        KIV_LOGE("invalid msg data, msgId: 0x%x, msgLen: %u", msgId, length);
        return false;
    }
    std::vector<uint8_t> bytes;
    FillMsgPack(bytes, msgId, msg, length, json);
    if (bytes.empty()) {
        return false; // a group result without text: logged by the pack, nothing to deliver
    }
    Broadcast({MakePack(std::move(bytes)), length, msgId, KivClientQueue::Kind::DATA}, false, dataFilter);
    return true;
}

bool KivServiceManager::SendNotifyMsg(uint32_t msgId, const uint8_t *msg, uint32_t length)
{
    if (msg == nullptr || length < NOTIFY_MIN_LEN) {
        KIV_LOGE("invalid msg data, msgId: 0x%x, msgLen: %u", msgId, length);
        return false;
    }
    std::vector<uint8_t> bytes;
    FillMsgPack(bytes, msgId, msg, length, std::string());
    Broadcast({MakePack(std::move(bytes)), length, msgId, KivClientQueue::Kind::NOTIFY}, true, 0);
    return true;
}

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
    // AMC reports carry the data length, not the pack length.
    Broadcast({MakePack(std::move(pack)), length, MSG_ID_AMC, KivClientQueue::Kind::CTRL}, false, ZE_FUNC_FILTER_AMC);
    return true;
}

} // namespace ZeKivService
