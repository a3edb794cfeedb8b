// Kernel messages from the ring: reassembly of segments, length checks and dispatch by type.
#include <unistd.h>

#include <algorithm>

#include "engine/kiv_server.h"
#include "securec.h"
#include "utils/kiv_byte_order.h"
#include "utils/kiv_hex_dump.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t PACKET_MIN_LEN = 20;
constexpr uint32_t SEGMENT_MARK_SHIFT = 30;
constexpr uint32_t SEGMENT_MARK_MORE = 2;
constexpr uint32_t HEX_DUMP_MAX = 256;
constexpr uint32_t ASSEMBLED_HEAD_LEN = 12; // msgType, msgSn, msgLen
constexpr useconds_t NO_BUFFER_PAUSE_US = 1000;

uint32_t ControlWord(const ZeRingBuffer::PackHeader &header)
{
    return ReadLe32(header.msgHead);
}
} // namespace

void KivServer::ProcMsgFromKernel()
{
    ZeRingBuffer::KivRingBuffer *ring = m_ring.load();
    if (m_recvMsgBuf == nullptr || ring == nullptr) {
        KIV_LOGE("receive buffer not ready");
        usleep(NO_BUFFER_PAUSE_US);
        return;
    }
    ZeRingBuffer::PackHeader header {};
    uint32_t space = KIV_RECV_MSG_BUF_LEN - m_recvMsgOffset;
    int got = ring->ReadDataPacket(m_recvMsgBuf + m_recvMsgOffset, static_cast<int>(space), header);
    if (got <= 0 && m_rptStopping.load()) {
        return; // released by the stop, not by a packet
    }
    uint32_t n = (got < 0) ? 0 : static_cast<uint32_t>(got);
    if (n < PACKET_MIN_LEN || n != header.dataLen) {
        KIV_LOGD("invalid msg, dataLen: %u, msgLen: %u", n, header.dataLen);
        return;
    }
    bool more = (ControlWord(header) >> SEGMENT_MARK_SHIFT) == SEGMENT_MARK_MORE;
    if (n > space) {
        // The ring consumed a packet that did not fit: the whole message is lost, so are its other segments.
        if (!m_discardSegments) {
            KIV_LOGE("msg exceeds receive buffer, dropped, offset: %u, dataLen: %u", m_recvMsgOffset - KIV_RECV_MSG_OFFSET,
                     n);
        }
        m_discardSegments = more;
        m_recvMsgOffset = KIV_RECV_MSG_OFFSET;
        return;
    }
    if (m_discardSegments) {
        m_discardSegments = more; // the last segment of the dropped message ends the discarding
        return;
    }
    KIV_LOGD("RES[%u:%u] %s", m_recvMsgOffset - KIV_RECV_MSG_OFFSET, n,
             KivLogUtil::Hex2Str(m_recvMsgBuf + m_recvMsgOffset, std::min(n, HEX_DUMP_MAX)).c_str());
    if (more) {
        m_recvMsgOffset += n;
        return;
    }
    uint32_t assembled = m_recvMsgOffset + n - KIV_RECV_MSG_OFFSET;
    if (CheckAssembledLen(assembled)) {
        DispatchKernelMsg();
    }
    m_recvMsgOffset = KIV_RECV_MSG_OFFSET;
}

bool KivServer::CheckAssembledLen(uint32_t assembled)
{
    const auto *res = reinterpret_cast<const ChrResOri *>(m_recvMsgBuf);
    // 64-bit, so a huge msgLen cannot wrap past the check.
    uint64_t expected = static_cast<uint64_t>(res->msgLen) + ASSEMBLED_HEAD_LEN;
    if (assembled < expected) {
        KIV_LOGE("invalid msg, expectedLen: %u, realLen: %u", static_cast<uint32_t>(expected), assembled);
        return false;
    }
    return true;
}

void KivServer::DispatchKernelMsg()
{
    const auto *res = reinterpret_cast<const ChrResOri *>(m_recvMsgBuf);
    switch (res->msgType) {
        case CHR_MSG_NOTIFY:
            (void)ProcChrNotify();
            break;
        case CHR_MSG_CNF:
            (void)ProcChrCnf();
            break;
        case CHR_MSG_IND:
        case CHR_MSG_IND_EX:
            (void)ProcChrInd();
            break;
        case CHR_MSG_REPLY:
        case CHR_MSG_REPLY_OK:
        case CHR_MSG_REPLY_FAIL:
            (void)ProcChrReply();
            break;
        default:
            KIV_LOGE("unknown msg type: %u", res->msgType);
            break;
    }
}

} // namespace ZeKivService
