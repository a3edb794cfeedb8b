/*
 * Asks the kernel's generic netlink controller for the id of one family, then exchanges messages
 * with the kernel over a single socket. A start creates the receive buffer and the socket,
 * resolves the id and only then runs the reader, so the reader cannot take the controller's reply.
 * One reader pass checks the ring for room, waits on the socket and the stop event together,
 * strips a 48-byte head and writes the rest to the ring. A stop sets a flag, signals the event and
 * closes the socket only after the reader has left.
 */
#include "channels/kiv_netlink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>

#include "kernel_socket.h"
#include "securec.h"
#include "utils/kiv_byte_order.h"
#include "utils/kiv_hex_dump.h"
#include "utils/kiv_logger.h"

namespace ZeNetlink {
namespace {
// The controller is itself a family, with a fixed id, so it can be asked before the other id is
// known.
constexpr uint16_t GENL_ID_CTRL = 16;
constexpr uint16_t NLM_F_REQUEST_FLAG = 1;
constexpr uint16_t NLMSG_ERROR_TYPE = 2;
constexpr uint8_t CTRL_CMD_GETFAMILY = 3;
constexpr uint8_t KIV_GENL_CMD = 1;
constexpr uint8_t GENL_VERSION = 1;
constexpr uint16_t CTRL_ATTR_FAMILY_ID = 1;
constexpr uint16_t CTRL_ATTR_FAMILY_NAME = 2;
constexpr uint32_t NLMSG_HDR_LEN = 16;
constexpr uint32_t NLA_HDR_LEN = 4;
constexpr uint32_t SEND_DUMP_MAX = 256;
constexpr uint32_t RECV_DUMP_MAX = 60;
// Upper bound of one idle wait of the reader; a stop ends it early through the wake descriptor.
constexpr int RECV_WAIT_MS = 5000;
constexpr int FAMILY_WAIT_MS = 5000;
constexpr int STOP_WAIT_SEC = 2;
// 200 polls of 10 ms add about 2 s to the 2 s handed to StopRun.
constexpr int STOP_EXTRA_WAIT_POLLS = 200;
constexpr useconds_t STOP_POLL_US = 10000;
#if !defined(KIV_FUZZING) && !defined(KIV_NO_SEND_PAUSE)
constexpr useconds_t SEND_PAUSE_US = 1000;
#endif
// Without a pause a full ring would make the reader spin, because that pass returns before it
// waits on the socket.
constexpr useconds_t RING_FULL_PAUSE_US = 1000;
// The largest accepted message is 4096 bytes including its 48-byte head, so a payload of at most
// 4048 bytes stays below this room.
constexpr uint32_t WHOLE_MSG_ROOM = 4096;

// An empty datagram dumps as nothing, without the dump's error.
std::string HexDump(const uint8_t *data, uint32_t count)
{
    return (count == 0) ? std::string() : KivLogUtil::Hex2Str(data, count);
}

// Netlink and generic netlink header of a request; nlmsg_len is filled by the caller.
void FillRequestHead(uint8_t *buf, uint32_t nlmsgLen, uint16_t type, uint32_t pid, uint8_t cmd)
{
    // Offsets: 0 length, 4 type, 6 flags, 8 sequence number, 12 port id, 16 command, 17 version,
    // 18 reserved. The length counts these 20 bytes as well as the payload. The sequence number
    // stays 0, so replies are not matched to requests by it.
    WriteLe32(buf, nlmsgLen);
    WriteLe16(buf + 4, type);
    WriteLe16(buf + 6, NLM_F_REQUEST_FLAG);
    WriteLe32(buf + 8, 0);
    WriteLe32(buf + 12, pid);
    buf[16] = cmd;
    buf[17] = GENL_VERSION;
    WriteLe16(buf + 18, 0);
}
} // namespace

KivNetlink &KivNetlink::GetInstance()
{
    static KivNetlink instance;
    return instance;
}

KivNetlink::KivNetlink()
{
    // Non-blocking, so the drain loops end once the counter is empty. A failure here is not fatal:
    // the descriptor stays negative and WaitReadable polls the socket alone.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        KIV_LOGE("create stop event failed, errno: %d", errno);
    }
    KIV_LOGI("init ok, KIV_SERVICE_IND_HDR_LEN: %d", KIV_SERVICE_IND_HDR_LEN);
}

KivNetlink::~KivNetlink()
{
    // At process exit the reader may still run: it must leave before its buffer goes.
    if (IsReaderRunning() && !StopReader()) {
        (void)recvBuf.release();
        // The wake descriptor stays open as well, since the reader may still be polling it.
        return;
    }
    recvBuf.reset();
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = -1;
    }
}

ZeRingBuffer::KivRingBuffer *KivNetlink::GetRing() const
{
    return m_ring.load();
}

bool KivNetlink::IsReaderRunning() const
{
    return recvThread != nullptr && recvThread->IsRunning();
}

// Replaces an earlier buffer, so it must not run while a reader still holds the old pointer. Its
// 4144 bytes exceed the 4096 that one receive asks for.
bool KivNetlink::InitBuffer()
{
    recvBuf.reset(new (std::nothrow) uint8_t[KIV_NETLINK_RECV_BUF_LEN]);
    if (recvBuf == nullptr) {
        KIV_LOGI("malloc buffer failed, errno: %d", errno);
        return false;
    }
    int ret = memset_s(recvBuf.get(), KIV_NETLINK_RECV_BUF_LEN, 0, KIV_NETLINK_RECV_BUF_LEN);
    if (ret != EOK) {
        KIV_LOGI("memset_s failed, errno: %d", ret);
        recvBuf.reset();
        return false;
    }
    KIV_LOGI("create buffer succeed");
    return true;
}

// An open socket counts as success, so a start that follows a failed one takes up the same socket.
// The descriptor is published only after the bind, so senders do not see an unbound socket.
bool KivNetlink::OpenNetlink()
{
    if (m_netlinkFd.load() >= 0) {
        KIV_LOGE("netlink already opened, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, m_netlinkFd.load());
        return true;
    }
    int fd = KivPlatform::KernelSocketCreate(m_netlinkPort);
    if (fd < 0) {
        KIV_LOGE("create netlink socket failed, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, fd);
        return false;
    }
    // Stored first because the same number goes to the bind and into the pid field of later
    // requests.
    m_pid.store(static_cast<uint32_t>(getpid()));
    if (KivPlatform::KernelSocketBind(fd, m_pid.load()) != 0) {
        KIV_LOGE("bind netlink failed, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, fd);
        KivPlatform::KernelSocketClose(fd);
        m_netlinkFd.store(-1);
        return false;
    }
    m_netlinkFd.store(fd);
    KIV_LOGI("open netlink succeed, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, fd);
    return true;
}

// A repeated close finds -1 and does nothing. The reader must have left before this, or it could
// poll a number the system has since given to another descriptor.
void KivNetlink::CloseNetlink()
{
    int fd = m_netlinkFd.load();
    if (fd < 0) {
        KIV_LOGI("netlink already closed, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, fd);
        return;
    }
    KivPlatform::KernelSocketClose(fd);
    m_netlinkFd.store(-1);
    KIV_LOGI("close netlink succeed, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, -1);
}

// Leaves the socket, the buffer, the ring and the thread as they are. With the family id cleared,
// SendMsgToKernel refuses to send until GetFamilyId succeeds again.
void KivNetlink::ResetState()
{
    m_familyId.store(0);
    m_errorcnt.store(0);
    m_stats.Reset();
    // A stopped reader leaves the flag set and a wake pending; a reused channel (tests, fuzzing)
    // waits for data again.
    m_stopping.store(false);
    uint64_t drained = 0;
    // One read takes the whole eventfd count and the next one fails with EAGAIN, which ends the
    // loop.
    while (m_wakeFd >= 0 && read(m_wakeFd, &drained, sizeof(drained)) > 0) {
    }
}

// sent is written only on success, and a short send is a success too, so callers compare sent with
// the length they asked for.
bool KivNetlink::SendToKernel(const uint8_t *data, uint32_t len, uint32_t &sent)
{
    int fd = m_netlinkFd.load();
    if (fd < 0) {
        KIV_LOGE("netlink not opened, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, fd);
        return false;
    }
    if (data == nullptr || len == 0) {
        KIV_LOGE("invalid msg data, msgSize: %u", len);
        return false;
    }
    ssize_t ret = KivPlatform::KernelSocketSend(fd, data, len);
    if (ret < 0) {
        m_stats.Error(NetlinkError::SEND_FAILED);
        KIV_LOGE("SendToKernel netlink failed, m_netlinkPort: %d, m_netlinkFd: %d, ret: %d", m_netlinkPort, fd,
                 static_cast<int>(ret));
        return false;
    }
    uint32_t count = static_cast<uint32_t>(ret);
    // Counts and taps the bytes the socket took, which may be fewer than len.
    m_stats.Sent(data, count);
    KIV_LOGD("sendto[%u] %s", count, HexDump(data, (count < SEND_DUMP_MAX) ? count : SEND_DUMP_MAX).c_str());
    sent = count;
    return true;
}

// The stop event is not read here: once signalled, it ends later waits at once until a start or
// ResetState drains it.
int KivNetlink::WaitReadable(int timeoutMs)
{
    pollfd fds[2] = {{m_netlinkFd.load(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled, and the second must not be
    // evaluated.
    nfds_t count = (m_wakeFd >= 0) ? 2 : 1;
    int ret = 0;
    // An interrupted poll starts over with the full timeout.
    do {
        ret = poll(fds, count, timeoutMs);
    } while (ret < 0 && errno == EINTR);
    if (ret <= 0) {
        return ret;
    }
    // A stop request wins over pending data: the reader leaves before the socket closes.
    if (m_stopping.load() || (count == 2 && (fds[1].revents & POLLIN) != 0)) {
        return 0;
    }
    // An error or hang-up counts as readable, which leaves it to the following receive to report.
    return ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) ? 1 : 0;
}

// Returns true with received 0 when the wait ran out or a stop came, so callers must test received
// before they use buf. On false, received keeps the caller's value, although buf may already hold
// a dropped datagram.
bool KivNetlink::RecvFromKernel(uint8_t *buf, uint32_t size, uint32_t &received)
{
    int fd = m_netlinkFd.load();
    if (fd < 0) {
        KIV_LOGE("netlink not opened, m_netlinkPort: %d, m_netlinkFd: %d", m_netlinkPort, fd);
        return false;
    }
    if (buf == nullptr || size == 0) {
        KIV_LOGE("invalid msg buffer, bufSize: %u", size);
        return false;
    }
    int ready = WaitReadable(RECV_WAIT_MS);
    if (ready == 0) {
        received = 0;
        KIV_LOGD("no data, m_netlinkFd: %d", fd);
        return true;
    }
    if (ready < 0) {
        m_stats.Error(NetlinkError::RECV_FAILED);
        KIV_LOGE("select failed, m_netlinkFd: %d", fd);
        return false;
    }
    // Starts as FOREIGN, so a datagram is accepted only when the receive positively names the
    // kernel as its sender.
    KivPlatform::KernelPeer peer = KivPlatform::KernelPeer::FOREIGN;
    ssize_t ret = KivPlatform::KernelSocketRecv(fd, buf, size, peer);
    if (ret < 0) {
        m_stats.Error(NetlinkError::RECV_FAILED);
        KIV_LOGE("recvfrom netlink failed, m_netlinkPort: %d, m_netlinkFd: %d, ret: %d", m_netlinkPort, fd,
                 static_cast<int>(ret));
        return false;
    }
    // Only the kernel (or its emulator) may feed the engine.
    if (peer != KivPlatform::KernelPeer::KERNEL) {
        m_stats.Error(NetlinkError::FOREIGN_SENDER);
        KIV_LOGE("recvfrom foreign sender dropped, m_netlinkFd: %d, ret: %d", fd, static_cast<int>(ret));
        return false;
    }
    received = static_cast<uint32_t>(ret);
    // Placed after the sender check, so foreign datagrams reach neither the receive counters nor
    // the tap.
    m_stats.Received(buf, received);
    KIV_LOGD("recvfrom[%u] %s...", received, HexDump(buf, (received < RECV_DUMP_MAX) ? received : RECV_DUMP_MAX).c_str());
    return true;
}

// len counts the name's terminating zero. For kiv_genl it is 9, which gives an attribute length of
// 13 and a message length of 20 + 4 + 9 = 33.
bool KivNetlink::SendFamilyNameToKernel(const char *name, uint32_t len)
{
    if (name == nullptr) {
        KIV_LOGE("invalid message, msgData is nullptr");
        return false;
    }
    uint8_t request[KIV_NETLINK_MSG_BUF_LEN];
    if (memset_s(request, sizeof(request), 0, sizeof(request)) != EOK) {
        KIV_LOGE("SendFamilyNameToKernel memset_s failed");
        return false;
    }
    uint32_t nlmsgLen = KIV_GENL_HDR_LEN + NLA_HDR_LEN + len;
    FillRequestHead(request, nlmsgLen, GENL_ID_CTRL, m_pid.load(), CTRL_CMD_GETFAMILY);
    // The attribute length covers its own 4-byte header and the name, but no padding.
    WriteLe16(request + KIV_GENL_HDR_LEN, static_cast<uint16_t>(len + NLA_HDR_LEN));
    WriteLe16(request + KIV_GENL_HDR_LEN + 2, CTRL_ATTR_FAMILY_NAME);
    // 4116 - 20 - 4 leaves 4092 bytes; memcpy_s refuses a longer name before anything is sent.
    uint32_t room = sizeof(request) - KIV_GENL_HDR_LEN - NLA_HDR_LEN;
    if (memcpy_s(request + KIV_GENL_HDR_LEN + NLA_HDR_LEN, room, name, len) != EOK) {
        KIV_LOGE("SendFamilyNameToKernel memcpy_s failed");
        return false;
    }
    uint32_t sent = 0;
    if (!SendToKernel(request, nlmsgLen, sent) || sent != nlmsgLen) {
        KIV_LOGE("SendFamilyNameToKernel failed,  nlmsg_len: %d, sentSize: %d", static_cast<int>(nlmsgLen),
                 static_cast<int>(sent));
        return false;
    }
    return true;
}

// One controller reply from the kernel within the family wait; foreign datagrams are skipped.
bool KivNetlink::RecvFamilyReply(uint8_t *buf, uint32_t size, uint32_t &received)
{
    // One deadline for the whole loop: foreign datagrams use up the same 5 s instead of renewing
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAMILY_WAIT_MS);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The rest is cut to whole milliseconds. A rest of 0 or less must not reach poll, which
        // takes a negative timeout as a wait without limit.
        int ready = (left.count() > 0) ? WaitReadable(static_cast<int>(left.count())) : 0;
        // A stop request or a poll error ends the wait here too, under the same log text.
        if (ready <= 0) {
            KIV_LOGE("recv FamilyID from kernel timed out, waitMs: %d", FAMILY_WAIT_MS);
            return false;
        }
        KivPlatform::KernelPeer peer = KivPlatform::KernelPeer::FOREIGN;
        ssize_t ret = KivPlatform::KernelSocketRecv(m_netlinkFd.load(), buf, size, peer);
        if (ret < 0) {
            m_stats.Error(NetlinkError::RECV_FAILED);
            KIV_LOGE("recv FamilyID from kernel failed, errno: %d", errno);
            return false;
        }
        if (peer == KivPlatform::KernelPeer::KERNEL) {
            received = static_cast<uint32_t>(ret);
            m_stats.Received(buf, received);
            return true;
        }
        m_errorcnt.fetch_add(1);
        m_stats.Error(NetlinkError::FOREIGN_SENDER);
        KIV_LOGE("recvfrom foreign sender dropped, m_netlinkFd: %d, ret: %d", m_netlinkFd.load(), static_cast<int>(ret));
    }
}

// Returns the id, 0 when a well-formed reply carries none, and -1 when the exchange failed or the
// reply was an error or malformed. The -1 paths leave m_familyId as it was. It must not run beside
// the reader, which would compete for the reply.
int32_t KivNetlink::GetFamilyId()
{
    if (!SendFamilyNameToKernel(KIV_GENL_FAMILY_NAME, static_cast<uint32_t>(sizeof("kiv_genl")))) {
        KIV_LOGE("SendFamilyNameToKernel failed");
        return -1;
    }
    uint8_t reply[KIV_NETLINK_MSG_BUF_LEN];
    if (memset_s(reply, sizeof(reply), 0, sizeof(reply)) != EOK) {
        KIV_LOGE("GetFamilyId memset_s failed");
        return -1;
    }
    uint32_t repLen = 0;
    if (!RecvFamilyReply(reply, sizeof(reply), repLen)) {
        m_stats.Error(NetlinkError::FAMILY_FAILED);
        return -1;
    }
    // Bytes that a short reply did not fill read as 0 from the cleared buffer, so such a reply
    // goes on to the length check below.
    if (ReadLe16(reply + 4) == NLMSG_ERROR_TYPE) {
        m_stats.Error(NetlinkError::FAMILY_FAILED);
        KIV_LOGE("recv FamilyID from kernel failed");
        return -1;
    }
    uint32_t nlmsgLen = ReadLe32(reply);
    if (repLen < NLMSG_HDR_LEN || nlmsgLen < NLMSG_HDR_LEN || nlmsgLen > repLen) {
        m_stats.Error(NetlinkError::FAMILY_FAILED);
        KIV_LOGE("recv FamilyID from kernel failed , repLen: %d", static_cast<int>(repLen));
        return -1;
    }
    // First attribute (the name) at 20, skipped by its aligned length; the id must follow it
    // inside the reply, else the reply carries none.
    uint32_t familyId = 0;
    uint32_t first = KIV_GENL_HDR_LEN;
    if (first + NLA_HDR_LEN <= nlmsgLen) {
        // For the 9-byte name the attribute length 13 rounds up to 16, so the id attribute starts
        // at 20 + 16 = 36, with its type at 38 and its value at 40. The bound below then asks for
        // at least 42 bytes, which also stops an oversized name length from leading outside the
        // reply.
        uint32_t next = first + ((ReadLe16(reply + first) + 3U) & ~3U);
        if (next + NLA_HDR_LEN + sizeof(uint16_t) <= nlmsgLen && ReadLe16(reply + next + 2) == CTRL_ATTR_FAMILY_ID) {
            familyId = ReadLe16(reply + next + NLA_HDR_LEN);
        }
    }
    m_familyId.store(familyId);
    if (familyId != 0) {
        m_stats.KeepFamilyReply(reply, repLen);
    } else {
        m_stats.Error(NetlinkError::FAMILY_FAILED);
    }
    KIV_LOGD("m_familyId is: %d", static_cast<int>(familyId));
    return static_cast<int32_t>(familyId);
}

// Wraps data as the payload of one command to the resolved family. A len of 0 sends the bare
// 20-byte head, yet data must still be non-null. The largest len, 4096, fills the 4116-byte buffer
// exactly.
bool KivNetlink::SendMsgToKernel(const uint8_t *data, uint32_t len)
{
    if (data == nullptr || len > KIV_KERNEL_MSG_MAX_LEN) {
        KIV_LOGE("invalid msg data: %p, msgSize: %u", static_cast<const void *>(data), len);
        return false;
    }
    // Read once, so the check and the header use the same id even if another thread changes it in
    // between.
    uint32_t familyId = m_familyId.load();
    if (familyId == 0) {
        // Without the family id the message would go to the wrong receiver.
        KIV_LOGE("family id not resolved, msg not sent, msgSize: %u", len);
        return false;
    }
    uint8_t cmdMsg[KIV_NETLINK_MSG_BUF_LEN];
    uint32_t nlmsgLen = KIV_GENL_HDR_LEN + len;
    // Only the bytes that go out are cleared: a query is 32 of the buffer's 4 KiB.
    if (memset_s(cmdMsg, sizeof(cmdMsg), 0, nlmsgLen) != EOK) {
        KIV_LOGE("cmdMsg memset_s failed");
        return false;
    }
    FillRequestHead(cmdMsg, nlmsgLen, static_cast<uint16_t>(familyId), m_pid.load(), KIV_GENL_CMD);
    if (len > 0) {
        int ret = memcpy_s(cmdMsg + KIV_GENL_HDR_LEN, sizeof(cmdMsg) - KIV_GENL_HDR_LEN, data, len);
        if (ret != EOK) {
            KIV_LOGE("memcpy_s failed, errno: %d", ret);
            return false;
        }
    }
    uint32_t sent = 0;
    // A short send is a failure here, because only part of the message went out.
    bool result = SendToKernel(cmdMsg, nlmsgLen, sent) && sent == nlmsgLen;
    if (!result) {
        KIV_LOGE("SendMsgToKernel failed,  nlmsg_len: %d, sentSize: %d", static_cast<int>(nlmsgLen),
                 static_cast<int>(sent));
    }
#if !defined(KIV_FUZZING) && !defined(KIV_NO_SEND_PAUSE)
    // Keeps consecutive kernel messages at least 1 ms apart.
    usleep(SEND_PAUSE_US);
#endif
    return result;
}

// Handles at most one datagram and returns true only when its whole payload went into the ring.
// Ring and buffer are checked before the receive, because a datagram taken from the socket with
// nowhere to go would be lost.
bool KivNetlink::RecvMsgFromKernel()
{
    ZeRingBuffer::KivRingBuffer *ring = GetRing();
    if (ring == nullptr || ring->GetFreeBytes() < static_cast<int>(WHOLE_MSG_ROOM)) {
        m_stats.Error(NetlinkError::RING_FULL);
        KIV_LOGE("no enough space in ring buffer");
        usleep(RING_FULL_PAUSE_US);
        return false;
    }
    uint8_t *buf = recvBuf.get();
    if (buf == nullptr) {
        KIV_LOGE("receive buffer not created");
        usleep(RING_FULL_PAUSE_US);
        return false;
    }
    // A datagram shorter than 4 bytes must not show an earlier message's length.
    WriteLe32(buf, 0);
    uint32_t n = 0;
    if (!RecvFromKernel(buf, KIV_KERNEL_MSG_MAX_LEN, n)) {
        // Failed receives, foreign senders and bad lengths raise m_errorcnt; a full ring shows
        // only in m_stats.
        uint32_t cnt = m_errorcnt.fetch_add(1) + 1;
        KIV_LOGI("RecvFromKernel fail: %d", static_cast<int>(cnt));
        return false;
    }
    // A timeout or a stop is no error, so no error counter moves.
    if (n == 0) {
        return false;
    }
    uint32_t nlmsgLen = ReadLe32(buf);
    // A length below 48 would make the subtraction further down wrap around. A 2-byte datagram can
    // only show a length up to 65535 in the cleared field, and fails either here or at the next
    // check.
    if (nlmsgLen < static_cast<uint32_t>(KIV_SERVICE_IND_HDR_LEN) || nlmsgLen > KIV_KERNEL_MSG_MAX_LEN) {
        uint32_t cnt = m_errorcnt.fetch_add(1) + 1;
        m_stats.Error(NetlinkError::BAD_LENGTH);
        KIV_LOGE("Invalid netlinkHdr, msgHdr.nlmsg_len: %d , m_errorcnt: %d", static_cast<int>(nlmsgLen),
                 static_cast<int>(cnt));
        return false;
    }
    if (nlmsgLen > n) {
        // The rest would be stale bytes of an earlier message.
        uint32_t cnt = m_errorcnt.fetch_add(1) + 1;
        m_stats.Error(NetlinkError::TRUNCATED);
        KIV_LOGE("netlink msg longer than received, nlmsg_len: %u, recvLen: %u, m_errorcnt: %u", nlmsgLen, n, cnt);
        return false;
    }
    // A declared length of 148 gives 100 payload bytes; bytes received beyond the declared length
    // are not written.
    uint32_t kivDataLen = nlmsgLen - KIV_SERVICE_IND_HDR_LEN;
    int dataResult = ring->WriteDataPacket(buf + KIV_SERVICE_IND_HDR_LEN, static_cast<int>(kivDataLen));
    if (dataResult != static_cast<int>(kivDataLen)) {
        KIV_LOGE("WriteDataPacket failed, dataResult: %u , kivDataLen: %u", static_cast<unsigned int>(dataResult),
                 kivDataLen);
        return false;
    }
    return true;
}

// Static so that it can serve as the thread's routine, with the channel as its argument. One call
// makes one pass, and the result is dropped because failures are logged where they occur.
void KivNetlink::MsgRecvProc(void *arg)
{
    if (arg == nullptr) {
        return;
    }
    static_cast<KivNetlink *>(arg)->RecvMsgFromKernel();
}

// The order matters: the socket must exist before the family request, and the reader comes last. A
// failed step leaves behind what was set up; the next start replaces the buffer and reuses the
// socket.
bool KivNetlink::StartKivMsgProc()
{
    // A running reader owns the receive buffer and the socket's replies: leave both alone.
    if (IsReaderRunning()) {
        KIV_LOGI("netlink reading thread already running, m_familyId: %u", m_familyId.load());
        return true;
    }
    if (!InitBuffer()) {
        KIV_LOGE("InitBuffer failed");
        return false;
    }
    if (!OpenNetlink()) {
        KIV_LOGE("Open data netlink failed");
        return false;
    }
    // GetFamilyId waits through WaitReadable, so a stop left from the last run would end that wait
    // at once and fail this start.
    m_stopping.store(false);
    uint64_t drained = 0;
    while (m_wakeFd >= 0 && read(m_wakeFd, &drained, sizeof(drained)) > 0) {
    }
    int32_t ret = GetFamilyId();
    // 0 fails as well: the reply was well formed but named no id.
    if (ret < 1) {
        KIV_LOGE("Error getting family id, ret: %d", ret);
        return false;
    }
    m_familyId.store(static_cast<uint32_t>(ret));
    if (recvThread == nullptr || !recvThread->IsRunning()) {
        // A thread object whose run has ended is replaced, not restarted.
        recvThread.reset(new (std::nothrow) WexThreadManager::WexThread("NetlinkRecvThread", MsgRecvProc, this));
        if (recvThread == nullptr) {
            KIV_LOGE("Create kiv netlink read thread failed");
            return false;
        }
        // Without its reader the channel would take nothing from the kernel: the start fails.
        if (!recvThread->StartRun(2048)) {
            KIV_LOGE("Start kiv netlink read thread failed");
            return false;
        }
        KIV_LOGI("netlink reading thread started");
    }
    return true;
}

// The descriptor may close only once the reader has left its wait on it.
bool KivNetlink::WaitReaderGone()
{
    for (int i = 0; i < STOP_EXTRA_WAIT_POLLS && recvThread->IsRunning(); ++i) {
        usleep(STOP_POLL_US);
    }
    // The loop can also end by its count, so the state is asked once more after the last sleep.
    return !recvThread->IsRunning();
}

// Wakes the reader out of its wait and stops it; false while it is still inside its routine.
bool KivNetlink::StopReader()
{
    // Set before the event is signalled, so a reader woken by it already sees the stop.
    m_stopping.store(true);
    uint64_t one = 1;
    // If the event cannot be signalled, the reader leaves its wait only on socket activity or
    // after the 5 s timeout.
    if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof(one)) < 0) {
        KIV_LOGE("wake reading thread failed, errno: %d", errno);
    }
    bool stopped = recvThread->StopRun(STOP_WAIT_SEC);
    return stopped || WaitReaderGone();
}

// Can take about 4 s when the reader is slow to leave. The family id stays set, so a send after
// the close passes the id check and is refused by SendToKernel for want of a socket.
void KivNetlink::StopKivMsgProc()
{
    if (recvThread == nullptr || !recvThread->IsRunning()) {
        KIV_LOGI("msg reading thread already stopped");
        return;
    }
    bool gone = StopReader();
    KIV_LOGI("msg reading thread stopped");
    if (!gone) {
        KIV_LOGE("reading thread still inside its wait, netlink left open, m_netlinkFd: %d", m_netlinkFd.load());
        return;
    }
    CloseNetlink();
}

} // namespace ZeNetlink
