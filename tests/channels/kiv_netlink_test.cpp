// KivNetlink against a raw emulator socket: bytes on the wire, the family reply, the reader.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "channels/kiv_netlink.h"
#include "log_capture.h"
#include "common/raw_dgram_socket.h"

using KivTest::Bytes;
using KivTest::Get16;
using KivTest::Get32;
using KivTest::Put16;
using KivTest::Put32;
using ZeNetlink::KivNetlink;

namespace {
// Runs the KivNetlink singleton over Unix datagram sockets that play the kernel: tests queue raw
// datagrams for the channel's descriptor and read back what it sent. FamilyReply and KernelMsg
// build the inbound bytes, and the fixture opens the channel on a new emulator socket before each
// of its tests. Since datagrams wait in the socket, a reply can be sent before the call that reads
// it, so one thread can play both ends. Sending to the kernel needs a resolved family id first.
// Accepted messages land in the attached ring; refusals show in the return value, the log and, for
// some, the error counter.
constexpr uint16_t FAMILY_ID = 0x1c;

// Layout: 16 bytes of netlink header, 4 of generic header, the name attribute at 20, the id
// attribute at 36, 44 bytes in all. The parameters spoil one field at a time while the total stays
// 44. The writes at offsets 20 and 22 go past the current end and rely on Put16 growing the
// vector, so that the name starts at 24.
Bytes FamilyReply(uint16_t secondType, uint16_t familyId, uint16_t firstNlaLen = 13)
{
    Bytes b(20, 0);
    b[16] = 1;
    b[17] = 2;
    Put16(b, 20, firstNlaLen);
    Put16(b, 22, 2);
    const char name[] = "kiv_genl";
    // sizeof counts the terminating zero, so 9 bytes go in; with the 4-byte attribute head that
    // makes the default length of 13. The attribute ends at 33 and the next must start on a
    // multiple of 4, hence the padding to 36.
    b.insert(b.end(), name, name + sizeof(name));
    b.resize(36, 0);
    // An attribute length covers head and value but not padding: 4 + 2 = 6, although the message
    // goes on to byte 44.
    Put16(b, 36, 6);
    Put16(b, 38, secondType);
    Put16(b, 40, familyId);
    b.resize(44, 0);
    // Written last because the total is only known once the padding is in.
    Put32(b, 0, static_cast<uint32_t>(b.size()));
    Put16(b, 4, 16);
    return b;
}

// A kernel message: 48-byte head, then a CHR body of bodyLen bytes (pattern), nlmsg_len as given.
Bytes KernelMsg(uint32_t nlmsgLen, size_t datagramLen)
{
    Bytes b(datagramLen, 0);
    for (size_t i = 48; i < datagramLen; ++i) {
        // Each body byte holds the low 8 bits of its own offset, so a reader test can tell from a
        // value where in the datagram it came from.
        b[i] = static_cast<uint8_t>(i);
    }
    if (datagramLen >= 4) {
        Put32(b, 0, nlmsgLen);
    } else {
        // Fewer than four bytes cannot hold the length, so only its low bytes go in and the
        // datagram keeps its size: length 68 in two bytes becomes 68, 0.
        for (size_t i = 0; i < datagramLen; ++i) {
            b[i] = static_cast<uint8_t>(nlmsgLen >> (8 * i));
        }
    }
    if (datagramLen >= 6) {
        // Bytes 4 and 5 exist only from a size of 6 on; a shorter datagram goes out without a
        // type.
        Put16(b, 4, FAMILY_ID);
    }
    return b;
}

// Members are destroyed in reverse order, so the emulator socket goes before the temporary
// directory that holds its path.
class NetlinkTest : public ::testing::Test {
protected:
    // Order counts here: the emulator listens and its path is in the environment before
    // OpenNetlink looks for a peer. A failed assertion skips the test body but not TearDown, so
    // the close there must also cope with a channel that was not opened.
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_emuPath = m_dir.Path() + "/genl.sock";
        m_emu = std::make_unique<KivTest::RawDgramSocket>(m_emuPath);
        ASSERT_TRUE(m_emu->Ok());
        setenv("KIV_GENL_EMULATOR", m_emuPath.c_str(), 1);
        ASSERT_TRUE(m_ring.InitBuffer("test ring", 0x20000));
        // The channel is one object for the whole process. Tests below count on starting with an
        // unresolved family and an error count of zero, whatever ran before.
        Nl().ResetState();
        Nl().SetRingBuffer(&m_ring);
        ASSERT_TRUE(Nl().InitBuffer());
        ASSERT_TRUE(Nl().OpenNetlink());
    }
    void TearDown() override
    {
        Nl().CloseNetlink();
        // The ring belongs to the fixture and dies with it, while the singleton lives on; it must
        // not keep the pointer.
        Nl().SetRingBuffer(nullptr);
        unsetenv("KIV_GENL_EMULATOR");
    }
    static KivNetlink &Nl() { return KivNetlink::GetInstance(); }
    // Queues the reply first: the channel reads it after sending its request.
    void ResolveFamily()
    {
        ASSERT_TRUE(m_emu->SendToSocketOf(Nl().GetNetlinkFd(), FamilyReply(1, FAMILY_ID)));
        ASSERT_EQ(Nl().GetFamilyId(), FAMILY_ID);
        Bytes request;
        // Takes the family request off the emulator's queue. Left there, it would be the first
        // datagram the next Recv returns, and checks of a sent message or of silence would see it
        // instead.
        ASSERT_TRUE(m_emu->Recv(request));
    }
    // A datagram that does arrive is consumed by the check, so this cannot be used to peek before
    // a Recv.
    bool NothingArrived()
    {
        Bytes b;
        return !m_emu->Recv(b, 100);
    }

    KivPlatform::LogCapture m_log;
    KivTest::TempDir m_dir;
    std::string m_emuPath;
    std::unique_ptr<KivTest::RawDgramSocket> m_emu;
    ZeRingBuffer::KivRingBuffer m_ring;
};

// The request is 16 + 4 + 4 + 9 = 33 bytes, and both its length field and the datagram stop there,
// without padding to a multiple of 4.
TEST_F(NetlinkTest, FamilyRequestBytes)
{
    ASSERT_TRUE(Nl().SendFamilyNameToKernel("kiv_genl", 9));
    Bytes got;
    ASSERT_TRUE(m_emu->Recv(got));
    Bytes want = {33, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, 0};
    // The sender's port id is the process id, so these four bytes differ per run and cannot be
    // part of the literal.
    Put32(want, 12, static_cast<uint32_t>(getpid()));
    Bytes rest = {3, 1, 0, 0, 13, 0, 2, 0, 'k', 'i', 'v', '_', 'g', 'e', 'n', 'l', 0};
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want);
}

// Most cases spoil one thing in a good reply. Two kinds of failure are kept apart: a reply that is
// accepted but yields no id gives 0, while one that is refused as a whole gives -1.
TEST_F(NetlinkTest, FamilyReplies)
{
    struct Case {
        const char *what;
        Bytes reply;
        int32_t want;
        const char *log;
    };
    Bytes error = FamilyReply(1, FAMILY_ID);
    // Type 2 is NLMSG_ERROR, so the reply is refused although its attributes still carry a valid
    // id.
    Put16(error, 4, 2);
    Bytes longer = FamilyReply(1, FAMILY_ID);
    // Claims one byte more than the 44 that are sent, the smallest excess there is.
    Put32(longer, 0, 45);
    const std::vector<Case> cases = {
        {"family id second", FamilyReply(1, FAMILY_ID), FAMILY_ID, "m_familyId is: 28"},
        {"second attribute not the id", FamilyReply(3, FAMILY_ID), 0, "m_familyId is: 0"},
        {"first attribute runs past the reply", FamilyReply(1, FAMILY_ID, 0xFFF0), 0, "m_familyId is: 0"},
        {"kernel error", error, -1, "recv FamilyID from kernel failed"},
        {"shorter than a netlink head", Bytes {44, 0, 0, 0, 16, 0, 0, 0}, -1,
         "recv FamilyID from kernel failed , repLen: 8"},
        {"nlmsg_len beyond the reply", longer, -1, "recv FamilyID from kernel failed , repLen: 44"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases expect the same text, so a line left from the case before would satisfy
        // the check.
        m_log.Clear();
        ASSERT_TRUE(m_emu->SendToSocketOf(Nl().GetNetlinkFd(), c.reply));
        EXPECT_EQ(Nl().GetFamilyId(), c.want);
        EXPECT_TRUE(m_log.Contains(c.log)) << m_log.Dump();
        Bytes request;
        // A request goes out even when the reply turns out bad; each round removes its own so that
        // they do not pile up in the emulator's queue.
        EXPECT_TRUE(m_emu->Recv(request));
    }
}

// The stranger's reply is queued first and is well formed, so only its sender can rule it out.
// Getting 0x1c and not 0x55 shows that the wait went on to the next datagram after the drop.
TEST_F(NetlinkTest, ForeignFamilyReplyIsSkipped)
{
    KivTest::RawDgramSocket stranger;
    ASSERT_TRUE(stranger.Ok());
    ASSERT_TRUE(stranger.SendToSocketOf(Nl().GetNetlinkFd(), FamilyReply(1, 0x55)));
    ASSERT_TRUE(m_emu->SendToSocketOf(Nl().GetNetlinkFd(), FamilyReply(1, FAMILY_ID)));
    EXPECT_EQ(Nl().GetFamilyId(), FAMILY_ID);
    EXPECT_EQ(Nl().GetErrorCount(), 1u);
    EXPECT_TRUE(m_log.Contains("recvfrom foreign sender dropped", LOG_ERROR));
}

// Nothing is queued, so the call ends only by its own time limit and the test takes that long.
TEST_F(NetlinkTest, SilentPeerFailsFamilyWait)
{
    EXPECT_EQ(Nl().GetFamilyId(), -1);
    EXPECT_TRUE(m_log.Contains("recv FamilyID from kernel timed out, waitMs: 5000", LOG_ERROR));
}

TEST_F(NetlinkTest, MessageToKernelBytes)
{
    ResolveFamily();
    struct Case {
        uint32_t len;
        bool sent;
    };
    // The lengths sit on the limits: 0 sends a bare 20-byte head, 4096 is the largest payload
    // accepted and 4097 is the first refused, with nothing reaching the socket.
    for (const Case &c : {Case {36, true}, Case {0, true}, Case {4096, true}, Case {4097, false}}) {
        SCOPED_TRACE(c.len);
        // The spare byte keeps the buffer non-empty for length 0; the size check below shows that
        // it is not sent.
        Bytes msg(c.len + 1, 0);
        for (size_t i = 0; i < msg.size(); ++i) {
            // Stepping by 7, which is odd, runs through all 256 byte values before repeating, so a
            // payload shifted by a few bytes would not compare equal.
            msg[i] = static_cast<uint8_t>(i * 7);
        }
        EXPECT_EQ(Nl().SendMsgToKernel(msg.data(), c.len), c.sent);
        Bytes got;
        if (!c.sent) {
            EXPECT_TRUE(NothingArrived());
            EXPECT_TRUE(m_log.Contains("msgSize: 4097", LOG_ERROR));
            continue;
        }
        ASSERT_TRUE(m_emu->Recv(got));
        ASSERT_EQ(got.size(), 20u + c.len);
        // The length field counts the 16-byte netlink header and the 4-byte generic header as
        // well: a payload of 36 gives 56.
        EXPECT_EQ(Get32(got, 0), 20u + c.len);
        EXPECT_EQ(Get16(got, 4), FAMILY_ID);
        EXPECT_EQ(Get16(got, 6), 1u);
        EXPECT_EQ(Get32(got, 8), 0u);
        EXPECT_EQ(Get32(got, 12), static_cast<uint32_t>(getpid()));
        EXPECT_EQ(got[16], 1u);
        EXPECT_EQ(got[17], 1u);
        EXPECT_EQ(Get16(got, 18), 0u);
        EXPECT_TRUE(std::equal(got.begin() + 20, got.end(), msg.begin()));
    }
}

// Without ResolveFamily there is no id to put in the message type, so the send fails before the
// socket is used.
TEST_F(NetlinkTest, UnresolvedFamilyRefusesToSend)
{
    const uint8_t msg[36] = {0};
    EXPECT_FALSE(Nl().SendMsgToKernel(msg, sizeof(msg)));
    EXPECT_TRUE(m_log.Contains("family id not resolved, msg not sent, msgSize: 36", LOG_ERROR));
    EXPECT_TRUE(NothingArrived());
}

TEST_F(NetlinkTest, ReaderTakesOnlyWellFormedMessages)
{
    struct Case {
        const char *what;
        uint32_t nlmsgLen;
        size_t datagram;
        int packets;      // packets in the ring afterwards
        uint32_t errors;  // m_errorcnt afterwards
        const char *log;
    };
    // A message is taken when its length is between 48 and 4096 and no more than was received. The
    // range check comes first: 4097 in a 200-byte datagram is reported as invalid, not as too long
    // for what came. A length of exactly 48 passes both, but the ring refuses the empty packet;
    // that is logged with -1 printed unsigned and leaves the error counter alone. With two bytes
    // received the log still shows 68, so the missing length bytes count as zero.
    const std::vector<Case> cases = {
        {"whole message", 68, 68, 1, 0, nullptr},
        {"trailing bytes ignored", 68, 100, 1, 0, nullptr},
        {"head only: empty packet refused", 48, 48, 0, 0, "WriteDataPacket failed, dataResult: 4294967295 , kivDataLen: 0"},
        {"below the head", 47, 47, 0, 1, "Invalid netlinkHdr, msgHdr.nlmsg_len: 47 , m_errorcnt: "},
        {"above 4096", 4097, 200, 0, 1, "Invalid netlinkHdr, msgHdr.nlmsg_len: 4097 , m_errorcnt: "},
        {"longer than received", 100, 60, 0, 1,
         "netlink msg longer than received, nlmsg_len: 100, recvLen: 60, m_errorcnt: "},
        {"two bytes", 68, 2, 0, 1, "netlink msg longer than received, nlmsg_len: 68, recvLen: 2, m_errorcnt: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_log.Clear();
        // The counter runs on through the cases, so each one is judged by the difference.
        uint32_t errorsBefore = Nl().GetErrorCount();
        m_ring.ClearData();
        ASSERT_TRUE(m_emu->SendToSocketOf(Nl().GetNetlinkFd(), KernelMsg(c.nlmsgLen, c.datagram)));
        // The result says whether a packet was stored, not whether an error was counted: the bare
        // head returns false with no error.
        EXPECT_EQ(Nl().RecvMsgFromKernel(), c.packets == 1);
        EXPECT_EQ(m_ring.GetPacketCount(), c.packets);
        EXPECT_EQ(Nl().GetErrorCount() - errorsBefore, c.errors);
        if (c.log != nullptr) {
            EXPECT_TRUE(m_log.Contains(c.log, LOG_ERROR)) << m_log.Dump();
        }
        if (c.packets == 1) {
            uint8_t data[4096];
            ZeRingBuffer::PackHeader header {};
            int n = m_ring.ReadDataPacket(data, sizeof(data), header);
            // A length of 68 leaves a 20-byte body; its first 12 bytes come back in the header and
            // 8 remain as data.
            ASSERT_EQ(n, static_cast<int>(c.nlmsgLen) - 48 - 12);
            EXPECT_EQ(header.msgHead[0], 48u);
            EXPECT_EQ(data[0], 60u);
            // The last data byte is 67, from offset 67, also when 100 bytes arrived: the 32 beyond
            // the stated length are cut off.
            EXPECT_EQ(data[n - 1], static_cast<uint8_t>(c.nlmsgLen - 1));
        }
    }
}

// The message itself is well formed, so the sender alone decides. Unlike the family wait, this
// call does not go on to the next datagram after a drop; it returns false and the caller has to
// call again.
TEST_F(NetlinkTest, ForeignSenderDropped)
{
    KivTest::RawDgramSocket stranger;
    ASSERT_TRUE(stranger.Ok());
    ASSERT_TRUE(stranger.SendToSocketOf(Nl().GetNetlinkFd(), KernelMsg(68, 68)));
    EXPECT_FALSE(Nl().RecvMsgFromKernel());
    EXPECT_EQ(m_ring.GetPacketCount(), 0);
    EXPECT_EQ(Nl().GetErrorCount(), 1u);
    EXPECT_TRUE(m_log.Contains("recvfrom foreign sender dropped", LOG_ERROR));
    EXPECT_TRUE(m_log.Contains("RecvFromKernel fail: 1", LOG_INFO));
    // The emulator's own message still gets through.
    ASSERT_TRUE(m_emu->SendToSocketOf(Nl().GetNetlinkFd(), KernelMsg(68, 68)));
    EXPECT_TRUE(Nl().RecvMsgFromKernel());
    EXPECT_EQ(m_ring.GetPacketCount(), 1);
}

TEST_F(NetlinkTest, FullRingLeavesTheSocketAlone)
{
    ZeRingBuffer::KivRingBuffer small;
    // This ring is empty and the waiting message has only 68 bytes, yet it is refused, so the room
    // demanded does not depend on the message at hand. The check comes before the receive,
    // otherwise the datagram would be lost.
    ASSERT_TRUE(small.InitBuffer("small", 4096));
    Nl().SetRingBuffer(&small);
    ASSERT_TRUE(m_emu->SendToSocketOf(Nl().GetNetlinkFd(), KernelMsg(68, 68)));
    EXPECT_FALSE(Nl().RecvMsgFromKernel());
    EXPECT_TRUE(m_log.Contains("no enough space in ring buffer", LOG_ERROR));
    // Still queued: a ring with room takes it.
    Nl().SetRingBuffer(&m_ring);
    EXPECT_TRUE(Nl().RecvMsgFromKernel());
    EXPECT_EQ(m_ring.GetPacketCount(), 1);
}

// Opening an open channel logs an error but returns true and keeps the descriptor. Stopping
// without a reader likewise leaves the socket open.
TEST_F(NetlinkTest, OpenTwiceAndStopWithoutReader)
{
    int fd = Nl().GetNetlinkFd();
    EXPECT_TRUE(Nl().OpenNetlink());
    EXPECT_TRUE(m_log.Contains("netlink already opened, m_netlinkPort: 16", LOG_ERROR));
    Nl().StopKivMsgProc();
    EXPECT_TRUE(m_log.Contains("msg reading thread already stopped", LOG_INFO));
    EXPECT_EQ(Nl().GetNetlinkFd(), fd);
}

// Address space left to a start: enough for its buffers, not for a thread's stack.
constexpr size_t START_HEADROOM = 256 * 1024;

// The first field of statm is the total virtual size in pages, the quantity that RLIMIT_AS limits.
// With 4096-byte pages, 1000 pages give 4096000 bytes.
size_t AddressSpaceInUse()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

bool Sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
    // Clang answers through __has_feature where the macros above are not defined.
    return __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
    return false;
#endif
}

// A reader thread that cannot be created fails the start: the channel would take nothing.
TEST_F(NetlinkTest, StartFailsWithoutItsReader)
{
    if (Sanitized()) {
        GTEST_SKIP() << "sanitizers reserve address space beyond any limit";
    }
    pthread_attr_t attr;
    size_t stack = 0;
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    // If a stack fits into the headroom, the thread can be created and the test would prove
    // nothing. A default of 8 MiB is 32 times the 256 KiB.
    if (stack <= START_HEADROOM) {
        GTEST_SKIP() << "a thread's stack fits the headroom";
    }
    // Exit code 0: the start failed, said why, and left no reader.
    auto startUnderLimit = [this] {
        // With the reply already waiting, the start gets past the family step, so that creating
        // the thread is what fails.
        bool queued = m_emu->SendToSocketOf(Nl().GetNetlinkFd(), FamilyReply(1, FAMILY_ID));
        // Usage is measured directly before the limit is set, so that little is allocated in
        // between and the headroom stays what it is meant to be.
        rlimit limit {AddressSpaceInUse() + START_HEADROOM, RLIM_INFINITY};
        bool limited = setrlimit(RLIMIT_AS, &limit) == 0;
        bool started = Nl().StartKivMsgProc();
        bool logged = m_log.Contains("Start kiv netlink read thread failed", LOG_ERROR);
        // The first condition that holds picks the code: 3 the setup failed, 1 the start
        // succeeded, 2 it failed but a reader runs, 4 it failed without the log line, 0 as wanted.
        return (!queued || !limited) ? 3 : started ? 1 : Nl().IsReaderRunning() ? 2 : logged ? 0 : 4;
    };
    // A fresh process: no thread stack of an earlier test is cached for reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs this test again in a new process up to this statement, fixture
    // included. The address limit therefore hits the child alone, and _exit ends it without
    // running destructors under that limit.
    EXPECT_EXIT(_exit(startUnderLimit()), ::testing::ExitedWithCode(0), "");
}

// A close must be repeatable: after the two here, TearDown closes a third time.
TEST_F(NetlinkTest, SendWhenClosed)
{
    Nl().CloseNetlink();
    uint32_t sent = 0;
    const uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_FALSE(Nl().SendToKernel(b, sizeof(b), sent));
    EXPECT_TRUE(m_log.Contains("netlink not opened, m_netlinkPort: 16, m_netlinkFd: -1", LOG_ERROR));
    Nl().CloseNetlink();
    EXPECT_TRUE(m_log.Contains("netlink already closed", LOG_INFO));
}

} // namespace

namespace {

// Works without the fixture, so it has to close the channel and clear the environment itself, or
// later tests would inherit both.
TEST(KernelSocketTest, EmulatorAddresses)
{
    KivPlatform::LogCapture log;
    auto &nl = KivNetlink::GetInstance();
    // Too long for a Unix socket address: the channel does not open.
    setenv("KIV_GENL_EMULATOR", ("/tmp/" + std::string(120, 'x')).c_str(), 1);
    // The path has 5 + 120 = 125 characters, while sun_path holds 108 bytes on Linux.
    EXPECT_FALSE(nl.OpenNetlink());
    EXPECT_TRUE(log.Contains("create netlink socket failed, m_netlinkPort: 16, m_netlinkFd: -1", LOG_ERROR));
    // "@name" is an abstract address; replies from it count as the kernel's.
    std::string name = "@kiv_test_emu_" + std::to_string(getpid());
    int emu = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // In an abstract address the first byte of sun_path is zero. The copy skips the "@" and leaves
    // that zero in place.
    memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    // The length must end with the name: in an abstract address trailing zeros belong to the name,
    // so passing the full structure size would bind a different one. The skipped "@" still counts,
    // for the leading zero.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ASSERT_EQ(bind(emu, reinterpret_cast<sockaddr *>(&addr), len), 0);
    setenv("KIV_GENL_EMULATOR", name.c_str(), 1);
    ASSERT_TRUE(nl.OpenNetlink());
    ASSERT_TRUE(nl.SendFamilyNameToKernel("kiv_genl", 9));
    uint8_t buf[64];
    sockaddr_storage from {};
    socklen_t fromLen = sizeof(from);
    // Receiving the 33-byte request also yields the channel's own address, which the reply below
    // needs as its destination.
    ASSERT_EQ(recvfrom(emu, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromLen), 33);
    Bytes reply = FamilyReply(1, FAMILY_ID);
    ASSERT_EQ(sendto(emu, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen),
              static_cast<ssize_t>(reply.size()));
    uint8_t got[4116];
    uint32_t n = 0;
    EXPECT_TRUE(nl.RecvFromKernel(got, sizeof(got), n));
    EXPECT_EQ(n, reply.size());
    nl.CloseNetlink();
    close(emu);
    unsetenv("KIV_GENL_EMULATOR");
}

} // namespace
