// Raw datagrams from the kernel side into the netlink channel, through the emulated kernel
// socket. The first byte picks the path: even, a message the reader takes into the ring; odd,
// the reply to the family request. Every packet the reader queues is read back out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels/kiv_netlink.h"
#include "log_capture.h"
#include "utils/kiv_ring_buffer.h"

namespace {
int g_emulatorFd = -1;
ZeRingBuffer::KivRingBuffer g_ring;

// The fuzzer plays the kernel: a datagram socket the channel is pointed at.
bool OpenEmulator()
{
    std::string path = "/tmp/kiv_fuzz_netlink_" + std::to_string(getpid()) + ".sock";
    unlink(path.c_str());
    g_emulatorFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (g_emulatorFd < 0 || bind(g_emulatorFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    setenv("KIV_GENL_EMULATOR", path.c_str(), 1);
    return true;
}

// Sends one datagram to the channel's own (autobound) address.
bool SendToChannel(const uint8_t *data, size_t size)
{
    sockaddr_un peer {};
    socklen_t len = sizeof(peer);
    int fd = ZeNetlink::KivNetlink::GetInstance().GetNetlinkFd();
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        return false;
    }
    return sendto(g_emulatorFd, data, size, 0, reinterpret_cast<sockaddr *>(&peer), len) >= 0;
}

void DrainEmulator()
{
    uint8_t buf[8192];
    while (recv(g_emulatorFd, buf, sizeof(buf), 0) > 0) {
    }
}

void DrainRing()
{
    std::vector<uint8_t> out(8192);
    while (g_ring.GetPacketCount() > 0) {
        ZeRingBuffer::PackHeader header {};
        g_ring.ReadDataPacket(out.data(), static_cast<int>(out.size()), header);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivPlatform::MuteLog();
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    if (!OpenEmulator() || !g_ring.InitBuffer("fuzz ring", 0x20000) || !channel.InitBuffer() ||
        !channel.OpenNetlink()) {
        fprintf(stderr, "netlink fuzzer: set-up failed\n");
        abort();
    }
    channel.SetRingBuffer(&g_ring);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192) {
        return 0;
    }
    auto &channel = ZeNetlink::KivNetlink::GetInstance();
    if (!SendToChannel(data + 1, size - 1)) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        channel.RecvMsgFromKernel();
        DrainRing();
    } else {
        channel.GetFamilyId();
        DrainEmulator();
    }
    return 0;
}
