// Notifications and indications from the kernel.
#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

bool KivServer::ProcChrNotify()
{
    const auto *reply = reinterpret_cast<const ChrReply *>(m_recvMsgBuf);
    // The result is read only when the message carries it.
    if (reply->msgLen < CHR_REPLY_PAYLOAD_LEN) {
        KIV_LOGE("invalid msgLen: %u", reply->msgLen);
        return false;
    }
    ResultCnf record {};
    record.result = reply->result;
    KIV_LOGD("msgType: %u, msgSn: %u, msgLen: %u, chrPid: %u, result: %u", reply->msgType, reply->msgSn,
             reply->msgLen, reply->chrPid, reply->result);
    return Clients().SendNotifyMsg(MSG_ID_NOTIFY, reinterpret_cast<const uint8_t *>(&record),
                                                          sizeof(record));
}

bool KivServer::ProcChrInd()
{
    const auto *res = reinterpret_cast<const ChrResOri *>(m_recvMsgBuf);
    if (res->msgLen < CHR_RECORD_HEAD_LEN) {
        KIV_LOGE("invalid msgLen: %u", res->msgLen);
        return false;
    }
    KIV_LOGD("msgType: %u, msgSn: %u, msgLen: %u", res->msgType, res->msgSn, res->msgLen);
    // Indication delivery arrives with its own change; until then the message is dropped whole.
    KIV_LOGE("indication path not available, msg dropped, msgType: %u, msgLen: %u", res->msgType, res->msgLen);
    return false;
}

} // namespace ZeKivService
