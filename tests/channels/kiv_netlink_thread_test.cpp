// The reading thread against the in-process simulator: start, delivery into the ring, stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "channels/kiv_netlink.h"
#include "log_capture.h"
#include "modem_simulator.h"
#include "common/raw_dgram_socket.h"

namespace {
using ZeNetlink::KivNetlink;

// Runs the channel with its real reading thread against a modem simulator in the same process, so
// a message passes through socket, reader and ring with no receive call from the test.
// StartKivMsgProc opens the channel, resolves the family and starts the reader, so SetUp only has
// to publish the simulator's path and attach the ring beforehand. Tests then send through the
// simulator and read from the ring, relying on that read to wait for the reader. TearDown stops
// the reader before it takes away the ring and the simulator, both of which the reader uses.
class NetlinkThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        KivModemSim::SimConfig config;
        config.sysroot = m_dir.Path();
        config.controlPath = "-";
        config.amc = false;
        std::string error;
        ASSERT_TRUE(m_sim.Start(config, error)) << error;
        setenv("KIV_GENL_EMULATOR", m_sim.GetEmulatorPath().c_str(), 1);
        ASSERT_TRUE(m_ring.InitBuffer("test ring", 0x20000));
        KivNetlink::GetInstance().ResetState();
        KivNetlink::GetInstance().SetRingBuffer(&m_ring);
    }
    void TearDown() override
    {
        // Also runs after tests that stopped the reader themselves or whose start failed, so it
        // relies on a stop without a reader being harmless.
        KivNetlink::GetInstance().StopKivMsgProc();
        KivNetlink::GetInstance().SetRingBuffer(nullptr);
        m_sim.Stop();
        unsetenv("KIV_GENL_EMULATOR");
    }

    KivPlatform::LogCapture m_log;
    KivTest::TempDir m_dir;
    KivModemSim::ModemSimulator m_sim;
    ZeRingBuffer::KivRingBuffer m_ring;
};

TEST_F(NetlinkThreadTest, ReaderDeliversSimulatorMessages)
{
    auto &nl = KivNetlink::GetInstance();
    ASSERT_TRUE(nl.StartKivMsgProc()) << m_log.Dump();
    EXPECT_EQ(nl.GetResolvedFamilyId(), m_sim.GetFamilyId());
    EXPECT_TRUE(m_log.Contains("netlink reading thread started", LOG_INFO));
    std::string error;
    KivModemSim::Bytes msg = KivModemSim::BuildChrMsg(KivModemSim::MSG_REPLY, 0,
                                                      KivModemSim::BuildReplyPayload(0, 0, 0, 0, 0));
    ASSERT_TRUE(m_sim.SendChr(msg, error)) << error;
    uint8_t data[4096];
    ZeRingBuffer::PackHeader header {};
    int n = m_ring.ReadDataPacket(data, sizeof(data), header);
    // The first 12 bytes of the message come back in the header, so the data matches the sent
    // message from offset 12 on.
    ASSERT_EQ(n, static_cast<int>(msg.size()) - 12);
    EXPECT_TRUE(std::equal(data, data + n, msg.begin() + 12));
}

TEST_F(NetlinkThreadTest, SecondStartKeepsTheRunningReader)
{
    auto &nl = KivNetlink::GetInstance();
    ASSERT_TRUE(nl.StartKivMsgProc());
    // Waits until the simulator has recorded the first request. Only then does a count of one
    // after the second start speak about the second start.
    ASSERT_TRUE(m_sim.WaitForReceived(1, 2000));
    int fd = nl.GetNetlinkFd();
    EXPECT_TRUE(nl.StartKivMsgProc());
    EXPECT_TRUE(m_log.Contains("netlink reading thread already running, m_familyId: 28", LOG_INFO));
    EXPECT_EQ(nl.GetNetlinkFd(), fd);
    // No second family request went out to compete with the reader for the reply.
    EXPECT_EQ(m_sim.GetReceived().size(), 1u);
    std::string error;
    ASSERT_TRUE(m_sim.SendChr(KivModemSim::BuildChrMsg(KivModemSim::MSG_REPLY, 0,
                                                       KivModemSim::BuildReplyPayload(0, 0, 0, 0, 0)), error));
    uint8_t data[4096];
    ZeRingBuffer::PackHeader header {};
    // The message is 40 bytes, less the 12 returned in the header.
    EXPECT_EQ(m_ring.ReadDataPacket(data, sizeof(data), header), 28);
}

TEST_F(NetlinkThreadTest, StopWhileReaderBlocks)
{
    auto &nl = KivNetlink::GetInstance();
    ASSERT_TRUE(nl.StartKivMsgProc());
    ASSERT_TRUE(nl.IsReaderRunning());
    // The reader sits in its 5 s wait; the stop wakes it, so it ends inside the 2 s limit.
    nl.StopKivMsgProc();
    EXPECT_FALSE(nl.IsReaderRunning());
    // Stopping a running reader closes the socket too, so the next start has to open it and
    // resolve the family again.
    EXPECT_EQ(nl.GetNetlinkFd(), -1);
    EXPECT_TRUE(m_log.Contains("msg reading thread stopped", LOG_INFO));
    EXPECT_TRUE(m_log.Contains("close netlink succeed", LOG_INFO));
    // A stop that ran into its limit would log this line; its absence shows that the reader was
    // woken and did not sit out its wait.
    EXPECT_FALSE(m_log.Contains("Stop thread timeout"));
    // A second start runs a new reader that still works.
    m_log.Clear();
    ASSERT_TRUE(nl.StartKivMsgProc()) << m_log.Dump();
    std::string error;
    ASSERT_TRUE(m_sim.SendChr(KivModemSim::BuildChrMsg(KivModemSim::MSG_REPLY, 0,
                                                       KivModemSim::BuildReplyPayload(0, 0, 0, 0, 0)), error));
    uint8_t data[4096];
    ZeRingBuffer::PackHeader header {};
    // The ring attached in SetUp is still in use after the stop, so the second start needs no new
    // one.
    EXPECT_EQ(m_ring.ReadDataPacket(data, sizeof(data), header), 28);
}

TEST_F(NetlinkThreadTest, SilentPeerFailsStart)
{
    KivTest::RawDgramSocket silent(m_dir.Path() + "/silent.sock");
    ASSERT_TRUE(silent.Ok());
    // Replaces the simulator's path before the start. The simulator keeps running but gets no
    // request, while the silent socket takes it and does not answer.
    setenv("KIV_GENL_EMULATOR", (m_dir.Path() + "/silent.sock").c_str(), 1);
    EXPECT_FALSE(KivNetlink::GetInstance().StartKivMsgProc());
    EXPECT_TRUE(m_log.Contains("recv FamilyID from kernel timed out, waitMs: 5000", LOG_ERROR));
    EXPECT_TRUE(m_log.Contains("Error getting family id, ret: -1", LOG_ERROR));
    EXPECT_FALSE(KivNetlink::GetInstance().IsReaderRunning());
    // A stop without a reader leaves an open socket alone, so the one in TearDown would not close
    // what the failed start may have left open.
    KivNetlink::GetInstance().CloseNetlink();
}

} // namespace
