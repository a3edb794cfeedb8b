// Raw datagrams from the kernel side into the netlink channel, through the emulated kernel
// socket. The first byte picks the path. Bits 4-6 pick a scenario; scenario 0 is one datagram:
//   bit 0  set: the datagram is the reply to the family request; clear: a message for the ring
//   bit 1  set: it comes from a foreign socket, which the channel must drop (a family reply
//          from one is followed by the kernel's, which must decide the id)
//   bit 2  set: the ring has less room than a whole message, so nothing may be read
//   bit 3  set: the rest goes out instead, through SendMsgToKernel, to the emulated kernel
// Scenarios 1-7 (see RunScenario): a receive into a buffer of a chosen size, the family request
// with a chosen name, a raw send, the kernel's socket gone, the channel closed, a start with the
// datagram as the family reply (then stop, and what a stop leaves behind), several datagrams
// queued at once. Bit 7 turns the log on at debug level for the input (it dumps datagrams).
// Oracles: what reaches the ring is the datagram from byte 48 up to nlmsg_len (and only that,
// only from the kernel); what goes out is one datagram, the 20-byte head and the message; a
// family id comes only from the kernel's reply and is an id attribute inside it; a closed
// channel or a gone kernel takes and sends nothing and says so.
// Datagrams may exceed the channel's 4 KiB (run with -max_len of 16 KiB or more).
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels/kiv_netlink.h"
#include "fuzz/common/fuzz_temp.h"
#include "log_capture.h"
#include "utils/kiv_ring_buffer.h"

namespace {
constexpr uint16_t FAMILY_ID = 0x1d;
constexpr size_t IND_HEAD = 48;
constexpr size_t GENL_HEAD = 20;
int g_emulatorFd = -1;
int g_foreignFd = -1;
std::string g_path;
ZeRingBuffer::KivRingBuffer g_ring;
uint8_t g_scratch[8192];

[[noreturn]] void Fail(const char *what, size_t value)
{
    fprintf(stderr, "netlink oracle: %s (%zu)\n", what, value);
    abort();
}

uint16_t GetU16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The fuzzer plays the kernel: a datagram socket the channel is pointed at.
bool OpenEmulator()
{
    g_path = KivFuzz::TempDir("netlink") + "/kernel.sock";
    g_emulatorFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    g_foreignFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, g_path.c_str(), sizeof(addr.sun_path) - 1);
    if (g_emulatorFd < 0 || g_foreignFd < 0 ||
        bind(g_emulatorFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    int size = 1 << 20;
    (void)setsockopt(g_emulatorFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    (void)setsockopt(g_foreignFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setenv("KIV_GENL_EMULATOR", g_path.c_str(), 1);
    return true;
}

// Sends one datagram to the channel's own (autobound) address.
bool SendToChannel(int fromFd, const uint8_t *data, size_t size)
{
    sockaddr_un peer {};
    socklen_t len = sizeof(peer);
    int fd = ZeNetlink::KivNetlink::GetInstance().GetNetlinkFd();
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        return false;
    }
    return sendto(fromFd, data, size, 0, reinterpret_cast<sockaddr *>(&peer), len) >= 0;
}

// Takes whatever the channel sent to the emulated kernel; true when something was there.
bool DrainEmulator()
{
    uint8_t buf[8192];
    bool any = false;
    while (recv(g_emulatorFd, buf, sizeof(buf), 0) >= 0) {
        any = true;
    }
    return any;
}

void DrainChannel()
{
    std::vector<uint8_t> buf(65536);
    int fd = ZeNetlink::KivNetlink::GetInstance().GetNetlinkFd();
    while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
    }
}

// Every packet the ring holds, in order.
std::vector<std::vector<uint8_t>> DrainRing()
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> out(8192);
    while (g_ring.GetPacketCount() > 0) {
        ZeRingBuffer::PackHeader header {};
        int got = g_ring.ReadDataPacket(out.data(), static_cast<int>(out.size()), header);
        // A packet is its 12-byte message head, kept in the ring's header, and its data.
        std::vector<uint8_t> packet(header.msgHead, header.msgHead + sizeof(header.msgHead));
        packet.insert(packet.end(), out.begin(), out.begin() + std::max(got, 0));
        packets.push_back(std::move(packet));
    }
    return packets;
}

// The reply the channel's family request gets at start: a 16-byte netlink head (type 0x10, the
// control family), the 4-byte generic head, the name attribute "kiv", then the id attribute.
const std::vector<uint8_t> &FamilyReply()
{
    static const std::vector<uint8_t> reply = [] {
        std::vector<uint8_t> r(36, 0);
        r[0] = 36;
        r[4] = 0x10;
        const uint8_t attrs[] = {8, 0, 2, 0, 'k', 'i', 'v', 0, 6, 0, 1, 0, static_cast<uint8_t>(FAMILY_ID), 0, 0, 0};
        memcpy(r.data() + GENL_HEAD, attrs, sizeof(attrs));
        return r;
    }();
    return reply;
}

void ResolveFamily()
{
    if (!SendToChannel(g_emulatorFd, FamilyReply().data(), FamilyReply().size()) ||
        ZeNetlink::KivNetlink::GetInstance().GetFamilyId() != FAMILY_ID) {
        fprintf(stderr, "netlink fuzzer: family id not resolved\n");
        abort();
    }
    uint8_t buf[8192];
    while (recv(g_emulatorFd, buf, sizeof(buf), 0) > 0) {
    }
}

void CheckRing(const uint8_t *datagram, size_t size, bool fromKernel)
{
    std::vector<std::vector<uint8_t>> packets = DrainRing();
    size_t seen = std::min(size, static_cast<size_t>(ZeNetlink::KIV_KERNEL_MSG_MAX_LEN));
    uint32_t nlmsgLen = seen >= 4 ? GetU32(datagram) : 0;
    // The ring takes no packet shorter than its 12-byte message head.
    bool valid = fromKernel && nlmsgLen >= IND_HEAD + sizeof(ZeRingBuffer::PackHeader::msgHead) && nlmsgLen <= seen;
    if (!valid) {
        if (!packets.empty()) {
            Fail("a packet reached the ring from a datagram that must be dropped", size);
        }
        return;
    }
    if (packets.size() != 1) {
        Fail("not exactly one packet for one datagram", packets.size());
    }
    if (packets[0] != std::vector<uint8_t>(datagram + IND_HEAD, datagram + nlmsgLen)) {
        Fail("the ring holds other bytes than the datagram from byte 48 to nlmsg_len", nlmsgLen);
    }
}

void CheckSend(const uint8_t *msg, size_t len)
{
    bool sent = ZeNetlink::KivNetlink::GetInstance().SendMsgToKernel(msg, static_cast<uint32_t>(len));
    std::vector<uint8_t> buf(65536);
    ssize_t got = recv(g_emulatorFd, buf.data(), buf.size(), 0);
    if (len > ZeNetlink::KIV_KERNEL_MSG_MAX_LEN) {
        if (sent || got >= 0) {
            Fail("a message longer than the kernel takes went out", len);
        }
        return;
    }
    if (!sent || got != static_cast<ssize_t>(GENL_HEAD + len)) {
        Fail("the message did not go out as one datagram of head and message", len);
    }
    uint16_t type = static_cast<uint16_t>(buf[4] | (buf[5] << 8));
    if (GetU32(buf.data()) != GENL_HEAD + len || type != FAMILY_ID ||
        std::vector<uint8_t>(buf.begin() + GENL_HEAD, buf.begin() + got) != std::vector<uint8_t>(msg, msg + len)) {
        Fail("the outgoing datagram's head or bytes differ", len);
    }
}

// Leaves less room in the ring than one whole message takes.
void FillRing()
{
    std::vector<uint8_t> filler(1024, 0x5a);
    while (g_ring.GetFreeBytes() >= 4096) {
        if (g_ring.WriteDataPacket(filler.data(), static_cast<int>(filler.size())) <= 0) {
            break;
        }
    }
}

// The channel's life once, as the driver runs it: refusals while it is closed, then the reading
// thread started (the emulated kernel answers the family request) and stopped.
void RunLifeCycle()
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    const uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t received = 0;
    if (channel.SendMsgToKernel(msg, sizeof(msg)) || channel.RecvFromKernel(g_scratch, sizeof(g_scratch), received)) {
        Fail("a closed channel sent or received", 0);
    }
    std::thread kernel([] {
        pollfd p {g_emulatorFd, POLLIN, 0};
        sockaddr_un from {};
        socklen_t len = sizeof(from);
        if (poll(&p, 1, 5000) == 1 &&
            recvfrom(g_emulatorFd, g_scratch, sizeof(g_scratch), 0, reinterpret_cast<sockaddr *>(&from), &len) > 0) {
            (void)sendto(g_emulatorFd, FamilyReply().data(), FamilyReply().size(), 0,
                         reinterpret_cast<sockaddr *>(&from), len);
        }
    });
    bool started = channel.StartKivMsgProc();
    kernel.join();
    if (!started || channel.GetResolvedFamilyId() != FAMILY_ID || !channel.StartKivMsgProc()) {
        Fail("the reading thread did not start with the family id", channel.GetResolvedFamilyId());
    }
    channel.StopKivMsgProc();
    channel.StopKivMsgProc();
    channel.ResetState();
}

// What any family id the channel takes from a kernel reply must satisfy: the reply is no error,
// its netlink length lies within what a receive takes, and an id attribute inside it holds the id.
void CheckFamilyAnswer(const uint8_t *reply, size_t size, int32_t id)
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    if (id >= 0 && channel.GetResolvedFamilyId() != static_cast<uint32_t>(id)) {
        Fail("the family id returned is not the one kept", static_cast<size_t>(id));
    }
    if (id <= 0) {
        return;
    }
    size_t seen = std::min(size, static_cast<size_t>(ZeNetlink::KIV_NETLINK_MSG_BUF_LEN));
    if (seen < 16 || GetU16(reply + 4) == 2 || GetU32(reply) < 16 || GetU32(reply) > seen) {
        Fail("a family id came from an error or a malformed reply", seen);
    }
    uint32_t nlmsgLen = GetU32(reply);
    for (uint32_t at = GENL_HEAD; at + 6 <= nlmsgLen; ++at) {
        if (GetU16(reply + at + 2) == 1 && GetU16(reply + at + 4) == static_cast<uint32_t>(id)) {
            return;
        }
    }
    Fail("the family id is no id attribute of the reply", static_cast<size_t>(id));
}

bool SentNothing()
{
    uint8_t buf[16];
    return recv(g_emulatorFd, buf, sizeof(buf), MSG_DONTWAIT) < 0;
}

uint64_t ErrorsOf(ZeNetlink::NetlinkError kind)
{
    return ZeNetlink::KivNetlink::GetInstance().Stats().Get().errors[static_cast<int>(kind)];
}

// Scenario 1: a receive into the caller's buffer of the size the first two bytes give (modulo
// 8 KiB). A datagram larger than the buffer is cut to it; none is taken into no buffer.
void ReceiveIntoBuffer(bool fromKernel, const uint8_t *body, size_t len)
{
    if (len < 2) {
        return;
    }
    uint32_t size = GetU16(body) % sizeof(g_scratch);
    const uint8_t *datagram = body + 2;
    size_t dlen = len - 2;
    if (!SendToChannel(fromKernel ? g_emulatorFd : g_foreignFd, datagram, dlen)) {
        return;
    }
    uint32_t received = 0xffffffffU;
    bool ok = ZeNetlink::KivNetlink::GetInstance().RecvFromKernel(g_scratch, size, received);
    if (size == 0 || !fromKernel) {
        if (ok) {
            Fail("a receive without a buffer or from a foreign sender succeeded", size);
        }
        DrainChannel();
        return;
    }
    size_t want = std::min(static_cast<size_t>(size), dlen);
    if (!ok || received != want || memcmp(g_scratch, datagram, want) != 0) {
        Fail("a receive did not give the datagram cut to the buffer", received);
    }
}

// Scenario 2: the family request with the given name (bit 0: no name). It goes out as one
// request of the control family, or not at all when the name does not fit one.
void SendFamilyName(bool noName, const uint8_t *name, size_t len)
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    bool sent = channel.SendFamilyNameToKernel(noName ? nullptr : reinterpret_cast<const char *>(name),
                                               static_cast<uint32_t>(len));
    bool fits = !noName && GENL_HEAD + 4 + len <= ZeNetlink::KIV_NETLINK_MSG_BUF_LEN;
    std::vector<uint8_t> buf(65536);
    ssize_t got = recv(g_emulatorFd, buf.data(), buf.size(), 0);
    if (!fits) {
        if (sent || got >= 0) {
            Fail("a family request that cannot be built went out", len);
        }
        return;
    }
    uint32_t pid = static_cast<uint32_t>(getpid());
    std::vector<uint8_t> want = {0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(pid),
                                 static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid >> 16),
                                 static_cast<uint8_t>(pid >> 24), 3, 1, 0, 0,
                                 static_cast<uint8_t>(len + 4), static_cast<uint8_t>((len + 4) >> 8), 2, 0};
    uint32_t total = static_cast<uint32_t>(want.size() + len);
    for (int i = 0; i < 4; ++i) {
        want[i] = static_cast<uint8_t>(total >> (8 * i));
    }
    want.insert(want.end(), name, name + len);
    if (!sent || got != static_cast<ssize_t>(want.size()) || !std::equal(want.begin(), want.end(), buf.begin())) {
        Fail("the family request on the wire differs", len);
    }
}

// Scenario 3: bytes as they are (bit 0: none), in one datagram; nothing goes out for none.
void SendRaw(bool noData, const uint8_t *data, size_t len)
{
    uint32_t sent = 0;
    bool ok = ZeNetlink::KivNetlink::GetInstance().SendToKernel(noData ? nullptr : data, static_cast<uint32_t>(len),
                                                                 sent);
    std::vector<uint8_t> buf(65536);
    ssize_t got = recv(g_emulatorFd, buf.data(), buf.size(), 0);
    if (noData || len == 0) {
        if (ok || got >= 0) {
            Fail("nothing to send went out", len);
        }
        return;
    }
    if (!ok || sent != len || got != static_cast<ssize_t>(len) || memcmp(buf.data(), data, len) != 0) {
        Fail("a raw send did not go out as one datagram of its bytes", len);
    }
}

// Scenario 4: the kernel's socket is gone (its name moved away): every send fails, is counted,
// the family cannot be resolved and the reader does not start; all works again once it is back.
void KernelGone(const uint8_t *msg, size_t len)
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    std::string away = g_path + ".away";
    if (rename(g_path.c_str(), away.c_str()) != 0) {
        Fail("the emulated kernel could not be moved away", 0);
    }
    uint64_t before = ErrorsOf(ZeNetlink::NetlinkError::SEND_FAILED);
    bool sent = channel.SendMsgToKernel(msg, static_cast<uint32_t>(std::min(len, size_t {4096})));
    int32_t id = channel.GetFamilyId();
    bool started = channel.StartKivMsgProc();
    bool counted = ErrorsOf(ZeNetlink::NetlinkError::SEND_FAILED) == before + 3;
    if (rename(away.c_str(), g_path.c_str()) != 0) {
        Fail("the emulated kernel could not be moved back", 0);
    }
    if (sent || id != -1 || started || channel.IsReaderRunning() || !counted || !SentNothing()) {
        Fail("the channel reported success or kept quiet about a gone kernel", len);
    }
    if (channel.GetResolvedFamilyId() != FAMILY_ID) {
        ResolveFamily();
    }
    CheckSend(msg, std::min(len, size_t {4096}));
}

// Kernel replies nobody reads fill the socket until the kernel drops one; it reports that on the
// next receive once the queued ones are read. True when it did.
bool OverrunReported()
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    for (int i = 0; i < 4096; ++i) {
        if (!channel.SendFamilyNameToKernel("kiv_none", sizeof("kiv_none"))) {
            break;
        }
    }
    uint64_t before = ErrorsOf(ZeNetlink::NetlinkError::RECV_FAILED);
    for (int i = 0; i < 8192; ++i) {
        pollfd p {channel.GetNetlinkFd(), POLLIN, 0};
        uint32_t received = 0;
        if (poll(&p, 1, 0) != 1) {
            return false;
        }
        if (!channel.RecvFromKernel(g_scratch, sizeof(g_scratch), received)) {
            return ErrorsOf(ZeNetlink::NetlinkError::RECV_FAILED) == before + 1;
        }
    }
    return false;
}

// With no emulator named the channel opens a generic netlink socket to the kernel itself (when
// this system has them). It cannot bind the port another socket holds; opened, it learns that
// the kernel has no modem family, and it reports replies the kernel had to drop.
void RealKernel()
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    unsetenv("KIV_GENL_EMULATOR");
    int holder = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    sockaddr_nl self {};
    self.nl_family = AF_NETLINK;
    self.nl_pid = static_cast<uint32_t>(getpid());
    if (holder >= 0 && bind(holder, reinterpret_cast<sockaddr *>(&self), sizeof(self)) == 0 &&
        (channel.OpenNetlink() || channel.GetNetlinkFd() >= 0)) {
        Fail("the channel bound a netlink port another socket holds", 0);
    }
    if (holder >= 0) {
        close(holder);
    }
    if (holder >= 0 && channel.OpenNetlink()) {
        if (channel.GetFamilyId() != -1 || !OverrunReported()) {
            Fail("the kernel's refusal or its dropped replies went unreported", 0);
        }
        channel.CloseNetlink();
    }
    setenv("KIV_GENL_EMULATOR", g_path.c_str(), 1);
}

// Scenario 5: the channel closed (twice): nothing goes out or comes in, the family cannot be
// asked for; with bit 0 it cannot be opened either (the emulator's name does not fit an
// address); with bit 1 it meets the real kernel meanwhile. Then it is opened again (twice) and
// works.
void ChannelDown(bool unopenable, bool realKernel, const uint8_t *msg, size_t len)
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    channel.CloseNetlink();
    channel.CloseNetlink();
    if (realKernel) {
        RealKernel();
    }
    if (unopenable) {
        setenv("KIV_GENL_EMULATOR", ("/tmp/" + std::string(120, 'x')).c_str(), 1);
        bool opened = channel.StartKivMsgProc() || channel.OpenNetlink();
        setenv("KIV_GENL_EMULATOR", g_path.c_str(), 1);
        if (opened || channel.GetNetlinkFd() >= 0) {
            Fail("the channel opened on an address that cannot exist", 0);
        }
    }
    uint32_t received = 0;
    size_t n = std::min(len, size_t {4096});
    if (channel.SendMsgToKernel(msg, static_cast<uint32_t>(n)) || channel.GetFamilyId() != -1 ||
        channel.RecvMsgFromKernel() || channel.RecvFromKernel(g_scratch, sizeof(g_scratch), received) ||
        !SentNothing() || g_ring.GetPacketCount() != 0) {
        Fail("a closed channel sent, received or resolved", len);
    }
    if (!channel.OpenNetlink() || !channel.OpenNetlink()) {
        Fail("the channel did not open again", 0);
    }
    CheckSend(msg, n);
}

// The reader's packets, waited for (bounded).
bool WaitForPackets(int count)
{
    for (int i = 0; i < 2000 && g_ring.GetPacketCount() < count; ++i) {
        usleep(1000);
    }
    return g_ring.GetPacketCount() >= count;
}

// After a stop and before the next start or a reset, a reopened channel's waits end at once:
// a receive takes nothing and the family cannot be resolved.
void CheckStopLeftBehind()
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    if (channel.IsReaderRunning() || channel.GetNetlinkFd() >= 0) {
        Fail("the reader or its socket outlived the stop", 0);
    }
    if (!channel.OpenNetlink()) {
        Fail("the channel did not open after a stop", 0);
    }
    const uint8_t msg[68] = {68};
    if (!SendToChannel(g_emulatorFd, msg, sizeof(msg)) || channel.RecvMsgFromKernel() || channel.GetFamilyId() != -1 ||
        g_ring.GetPacketCount() != 0) {
        Fail("a stopped channel went on receiving", 0);
    }
    (void)DrainEmulator();
    DrainChannel();
}

// A start after a stop, as a restarting driver does it: the stop is over, the reader runs again
// and takes messages.
void Restart()
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    const uint8_t msg[64] = {64, 0, 0, 0, 0x1d};
    if (!SendToChannel(g_emulatorFd, FamilyReply().data(), FamilyReply().size()) || !channel.StartKivMsgProc() ||
        channel.GetResolvedFamilyId() != FAMILY_ID || !SendToChannel(g_emulatorFd, msg, sizeof(msg)) ||
        !WaitForPackets(1)) {
        Fail("the reader did not run again after its stop", 0);
    }
    (void)DrainEmulator();
    CheckRing(msg, sizeof(msg), true);
    channel.StopKivMsgProc();
    if (channel.IsReaderRunning() || channel.GetNetlinkFd() >= 0) {
        Fail("the restarted reader or its socket outlived the stop", 0);
    }
}

// Scenario 6: the reader started with the datagram as the kernel's (or, bit 1, a foreign
// sender's, then the kernel's own) reply to the family request. It runs exactly when the reply
// gives an id; running, it takes (bit 0) a message into the ring, then it is stopped and (bit 2)
// started and stopped once more.
void StartWithReply(uint8_t mode, const uint8_t *reply, size_t len)
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    bool fromKernel = (mode & 2) == 0;
    if (!SendToChannel(fromKernel ? g_emulatorFd : g_foreignFd, reply, len) ||
        (!fromKernel && !SendToChannel(g_emulatorFd, FamilyReply().data(), FamilyReply().size()))) {
        DrainChannel();
        return;
    }
    bool started = channel.StartKivMsgProc();
    (void)DrainEmulator();
    if (started != channel.IsReaderRunning() || (!fromKernel && channel.GetResolvedFamilyId() != FAMILY_ID)) {
        Fail("the reader's start does not match the family answer", len);
    }
    if (started) {
        CheckFamilyAnswer(fromKernel ? reply : FamilyReply().data(), fromKernel ? len : FamilyReply().size(),
                          static_cast<int32_t>(channel.GetResolvedFamilyId()));
        std::vector<uint8_t> msg(100);
        for (size_t i = 0; i < msg.size(); ++i) {
            msg[i] = static_cast<uint8_t>(i * 3);
        }
        msg[0] = 90;
        msg[1] = msg[2] = msg[3] = 0;
        if ((mode & 1) != 0 && (!SendToChannel(g_emulatorFd, msg.data(), msg.size()) || !WaitForPackets(1))) {
            Fail("the running reader took no message", 0);
        }
        if ((mode & 1) != 0) {
            CheckRing(msg.data(), msg.size(), true);
        }
        channel.StopKivMsgProc();
        CheckStopLeftBehind();
        if ((mode & 4) != 0) {
            Restart();
        }
    }
    channel.ResetState();
    if (channel.GetNetlinkFd() < 0 && !channel.OpenNetlink()) {
        Fail("the channel did not open again", 0);
    }
    DrainChannel();
    ResolveFamily();
}

// Scenario 7: up to 16 datagrams queued at once, each [flags][length, 2 bytes][bytes]; flags
// bit 0: from a foreign sender; bit 1: first a receive with no ring, which must leave the
// datagram queued; bit 2: taken by the reader's routine rather than a direct receive. Each one
// in turn must reach the ring as a lone one would, in order.
void QueuedDatagrams(const uint8_t *body, size_t len)
{
    struct Datagram {
        uint8_t flags;
        const uint8_t *data;
        size_t size;
    };
    std::vector<Datagram> queued;
    size_t at = 0;
    while (at + 3 <= len && queued.size() < 16) {
        uint8_t flags = body[at];
        size_t size = std::min(static_cast<size_t>(GetU16(body + at + 1) & 0x1fff), len - at - 3);
        Datagram d {flags, body + at + 3, size};
        at += 3 + size;
        if (!SendToChannel((flags & 1) != 0 ? g_foreignFd : g_emulatorFd, d.data, d.size)) {
            break;
        }
        queued.push_back(d);
    }
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    for (const Datagram &d : queued) {
        if ((d.flags & 2) != 0) {
            channel.SetRingBuffer(nullptr);
            bool taken = channel.RecvMsgFromKernel();
            channel.SetRingBuffer(&g_ring);
            if (taken) {
                Fail("a message was taken without a ring", d.size);
            }
        }
        if ((d.flags & 4) != 0) {
            ZeNetlink::KivNetlink::MsgRecvProc(&channel);
        } else {
            (void)channel.RecvMsgFromKernel();
        }
        CheckRing(d.data, d.size, (d.flags & 1) == 0);
    }
}

void RunScenario(uint8_t mode, const uint8_t *body, size_t len)
{
    switch ((mode >> 4) & 7) {
        case 1:
            ReceiveIntoBuffer((mode & 2) == 0, body, len);
            break;
        case 2:
            SendFamilyName((mode & 1) != 0, body, len);
            break;
        case 3:
            SendRaw((mode & 1) != 0, body, len);
            break;
        case 4:
            KernelGone(body, len);
            break;
        case 5:
            ChannelDown((mode & 1) != 0, (mode & 2) != 0, body, len);
            break;
        case 6:
            StartWithReply(mode, body, len);
            break;
        default:
            QueuedDatagrams(body, len);
            break;
    }
}

// Debug entries formatted (datagrams dumped into them), then dropped.
void DiscardLog(const HiLogEntry *, void *) {}

void RunInput(uint8_t mode, const uint8_t *body, size_t len)
{
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    if ((mode & 0x70) != 0) {
        RunScenario(mode, body, len);
        return;
    }
    if ((mode & 8) != 0) {
        CheckSend(body, len);
        return;
    }
    bool fromKernel = (mode & 2) == 0;
    if (!SendToChannel(fromKernel ? g_emulatorFd : g_foreignFd, body, len)) {
        return;
    }
    if ((mode & 3) == 3) {
        // The kernel's own reply queues behind the foreign one, which must not decide the id.
        if (!SendToChannel(g_emulatorFd, FamilyReply().data(), FamilyReply().size()) ||
            channel.GetFamilyId() != FAMILY_ID) {
            Fail("a foreign datagram decided the family id", len);
        }
        uint8_t buf[8192];
        while (recv(g_emulatorFd, buf, sizeof(buf), 0) > 0) {
        }
        return;
    }
    if ((mode & 1) != 0) {
        CheckFamilyAnswer(body, len, channel.GetFamilyId());
        (void)DrainEmulator();
        ResolveFamily(); // the outbound path needs the id back
        return;
    }
    if ((mode & 4) != 0) {
        FillRing();
        if (channel.RecvMsgFromKernel()) {
            Fail("a message was taken into a ring without room for it", len);
        }
        (void)DrainRing();
        DrainChannel();
        return;
    }
    channel.RecvMsgFromKernel();
    CheckRing(body, len, fromKernel);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivPlatform::MuteLog();
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    if (!OpenEmulator() || !g_ring.InitBuffer("fuzz ring", 0x20000)) {
        fprintf(stderr, "netlink fuzzer: set-up failed\n");
        abort();
    }
    channel.SetRingBuffer(&g_ring);
    // Before any start the channel has no receive buffer: it takes nothing.
    ZeNetlink::KivNetlink::MsgRecvProc(nullptr);
    if (channel.RecvMsgFromKernel() || g_ring.GetPacketCount() != 0) {
        Fail("a channel without its receive buffer took a message", 0);
    }
    RunLifeCycle();
    if (!channel.InitBuffer() || !channel.OpenNetlink()) {
        fprintf(stderr, "netlink fuzzer: set-up failed\n");
        abort();
    }
    const uint8_t msg[8] = {0};
    channel.ResetState();
    if (channel.SendMsgToKernel(msg, sizeof(msg))) {
        Fail("a message went out before the family id was known", 0);
    }
    ResolveFamily();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) {
        return 0;
    }
    uint8_t mode = data[0];
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    if ((mode & 0x80) != 0) {
        HiLogSetHookAtLevel(DiscardLog, nullptr, LOG_DEBUG);
    }
    RunInput(mode, body, len);
    if ((mode & 0x80) != 0) {
        KivPlatform::MuteLog();
    }
    return 0;
}
