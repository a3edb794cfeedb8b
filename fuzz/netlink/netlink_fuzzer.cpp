// Raw datagrams from the kernel side into the netlink channel, through the emulated kernel
// socket. The first byte picks the path:
//   bit 0  set: the datagram is the reply to the family request; clear: a message for the ring
//   bit 1  set: it comes from a foreign socket, which the channel must drop (a family reply
//          from one is followed by the kernel's, which must decide the id)
//   bit 2  set: the ring has less room than a whole message, so nothing may be read
//   bit 3  set: the rest goes out instead, through SendMsgToKernel, to the emulated kernel
// Oracles: what reaches the ring is the datagram from byte 48 up to nlmsg_len (and only that,
// only from the kernel); what goes out is one datagram, the 20-byte head and the message.
// Datagrams may exceed the channel's 4 KiB (run with -max_len of 16 KiB or more).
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
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    uint8_t mode = data[0];
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    if ((mode & 8) != 0) {
        CheckSend(body, len);
        return 0;
    }
    bool fromKernel = (mode & 2) == 0;
    if (!SendToChannel(fromKernel ? g_emulatorFd : g_foreignFd, body, len)) {
        return 0;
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
        return 0;
    }
    if ((mode & 1) != 0) {
        (void)channel.GetFamilyId();
        uint8_t buf[8192];
        while (recv(g_emulatorFd, buf, sizeof(buf), 0) > 0) {
        }
        ResolveFamily(); // the outbound path needs the id back
        return 0;
    }
    if ((mode & 4) != 0) {
        FillRing();
        if (channel.RecvMsgFromKernel()) {
            Fail("a message was taken into a ring without room for it", len);
        }
        (void)DrainRing();
        DrainChannel();
        return 0;
    }
    channel.RecvMsgFromKernel();
    CheckRing(body, len, fromKernel);
    return 0;
}
