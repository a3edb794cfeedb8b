// The AMC report thread and 0x1101 requests against a pseudo-terminal port.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "channels/amc_test_pty.h"
#include "common/test_process.h"
#include "engine/kiv_server.h"
#include "log_capture.h"

namespace {
using KivAmcTest::AmcPty;
using KivPlatform::LogCapture;
using ZeKivService::KivServer;
using Bytes = std::vector<uint8_t>;

// Records what the engine delivers as AMC reports.
class AmcSink : public ZeKivService::KivClientSink {
public:
    bool SendCnfMsg(uint32_t, uint32_t, const uint8_t *, uint32_t, const std::string &) override { return true; }
    bool SendIndMsg(uint32_t, uint32_t, const uint8_t *, uint32_t, const std::string &) override { return true; }
    bool SendNotifyMsg(uint32_t, const uint8_t *, uint32_t) override { return true; }
    // Called by the report thread while the test polls, hence the lock. Chunks are joined because
    // one write to the port may arrive as several reports.
    bool SendAmcMsg(const uint8_t *data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + length);
        ++m_reports;
        return true;
    }
    bool GetClientInfo(uint32_t, uint32_t &, uint32_t &) override { return false; }
    bool CheckDataFilter(uint32_t, uint32_t) override { return false; }
    void ProcDataFormatReq(uint32_t, const uint8_t *, uint32_t) override {}
    // Returns a copy made under the lock, so the caller compares a stable snapshot while reports
    // may still arrive.
    Bytes Bytes_()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    size_t Reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    Bytes m_bytes;
    // Counts calls rather than bytes, so even an empty report would show up.
    size_t m_reports = 0;
};

// Builds a request: four 0x9f bytes, the id 0x1101 low byte first, two zero bytes, the payload
// length as 32 bits low byte first, then the payload. Nine payload bytes give the length 09 00 00
// 00 and 21 bytes in all.
Bytes AmcRequest(const Bytes &payload)
{
    Bytes m = {0x9f, 0x9f, 0x9f, 0x9f, 0x01, 0x11, 0, 0};
    uint32_t len = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        m.push_back(static_cast<uint8_t>(len >> (8 * i)));
    }
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

class EngineAmc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before a test starts the thread, since the port is looked up below this
        // directory, where AmcPty also places its own.
        setenv("KIV_SYSROOT", m_dir.Path().c_str(), 1);
        KivServer::GetInstance().SetClientSink(&m_sink);
    }
    void TearDown() override
    {
        // The server is a singleton that outlives the fixture, so the thread is stopped before the
        // sink it delivers to is detached and destroyed.
        KivServer::GetInstance().StopAmcMsgRptProc();
        KivServer::GetInstance().SetClientSink(nullptr);
        unsetenv("KIV_SYSROOT");
    }
    KivTestProcess::TempDir m_dir {"kiv_engine_amc"};
    AmcSink m_sink;
    LogCapture m_logs;
};

// No AmcPty is created here, so the directory holds no port and the open has to fail.
TEST_F(EngineAmc, MissingPortIsNotStarted)
{
    EXPECT_FALSE(KivServer::GetInstance().StartAmcMsgRptProc());
    EXPECT_TRUE(m_logs.Contains("open amc channel failed", LOG_ERROR));
    EXPECT_FALSE(m_logs.Contains("amc msg report thread started"));
}

TEST_F(EngineAmc, PortBytesAreReportedAndRequestsWrittenByteForByte)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    KivServer &server = KivServer::GetInstance();
    ASSERT_TRUE(server.StartAmcMsgRptProc());
    // A second start while running succeeds but must not launch another thread, which the count of
    // one log entry confirms.
    EXPECT_TRUE(server.StartAmcMsgRptProc());
    EXPECT_EQ(m_logs.Count("amc msg report thread started", LOG_INFO), 1u);
    // 0x0d, 0x0a and 0x00 are included because terminal line processing or C string handling would
    // change or cut them.
    Bytes unsolicited = {0x0d, 0x0a, 0x4f, 0x4b, 0x00, 0xfe};
    ASSERT_TRUE(port.Write(unsolicited));
    // Waiting for at least the expected size lets surplus bytes end the wait too, and the exact
    // comparison then fails on them.
    ASSERT_TRUE(KivTestProcess::PollUntil(5, [&] { return m_sink.Bytes_().size() >= unsolicited.size(); }));
    EXPECT_EQ(m_sink.Bytes_(), unsolicited);
    EXPECT_TRUE(m_logs.Contains("AMC[6] 0d 0a 4f 4b 00 fe ", LOG_DEBUG)) << m_logs.Dump();
    Bytes payload = {0x41, 0x54, 0x2b, 0x43, 0x0d, 0x00, 0x01, 0x02, 0x03};
    Bytes req = AmcRequest(payload);
    server.ProcReqMsg(1, req.data(), static_cast<uint32_t>(req.size()));
    // The port must show the payload alone, without the 12 header bytes of the request.
    EXPECT_EQ(port.Read(payload.size(), 3000), payload);
    server.StopAmcMsgRptProc();
    // Checked without polling, so the entry has to be there by the time the stop call returns.
    EXPECT_TRUE(m_logs.Contains("amc msg report thread stopped", LOG_INFO));
    // Closed: requests are refused.
    server.ProcReqMsg(1, req.data(), static_cast<uint32_t>(req.size()));
    EXPECT_TRUE(m_logs.Contains("Invalid vcom, m_vcomFd: -1", LOG_ERROR));
}

// The reader sat in its wait when the stop came; the number the port had is then reused by a
// socket: nothing written to that socket is read as AMC data.
TEST_F(EngineAmc, CloseDuringReadLeavesReusedDescriptorsAlone)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    KivServer &server = KivServer::GetInstance();
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(server.StartAmcMsgRptProc());
        // Gives the reader time to settle into its wait before the stop arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.StopAmcMsgRptProc();
        int pair[2];
        // New descriptors take the lowest free numbers, so the pair is likely to get the one the
        // port just gave up.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const char secret[] = "not amc";
        ASSERT_EQ(write(pair[1], secret, sizeof(secret)), static_cast<ssize_t>(sizeof(secret)));
        // Leaves a reader that outlived the stop enough time to take the bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char back[16] = {0};
        // All 8 bytes, the closing zero included, must still be there. MSG_DONTWAIT turns missing
        // data into a failure instead of a hang.
        EXPECT_EQ(recv(pair[0], back, sizeof(back), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(secret)));
        close(pair[0]);
        close(pair[1]);
    }
    EXPECT_EQ(m_sink.Reports(), 0u);
}

// 0x1101 writes race with the thread's start and stop; new pipes take freed numbers at once.
// No byte of a request ever lands in one of them.
TEST_F(EngineAmc, CloseDuringWriteWritesIntoNoOtherDescriptor)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    KivServer &server = KivServer::GetInstance();
    std::atomic<bool> done {false};
    Bytes req = AmcRequest(Bytes(64, 0xa5));
    // Sends without pause whether the port is open or closed, so that some writes meet a close in
    // progress.
    std::thread writer([&] {
        while (!done.load()) {
            server.ProcReqMsg(1, req.data(), static_cast<uint32_t>(req.size()));
        }
    });
    // Empties the terminal's buffer, which would otherwise fill up and could block the writer.
    std::thread drain([&] {
        while (!done.load()) {
            (void)port.Read(1 << 20, 20);
        }
    });
    size_t leaked = 0;
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(server.StartAmcMsgRptProc());
        server.StopAmcMsgRptProc();
        int fds[2];
        // The test itself writes nothing to this pipe, so any byte read from it came from a
        // misdirected request. O_NONBLOCK makes the read of an empty pipe return -1, which counts
        // as 0 below.
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        char buf[256];
        for (int fd : {fds[0]}) {
            ssize_t n = read(fd, buf, sizeof(buf));
            leaked += n > 0 ? static_cast<size_t>(n) : 0;
        }
        close(fds[0]);
        close(fds[1]);
    }
    // Both helper loops end only on this flag, so it has to be set before the joins.
    done.store(true);
    writer.join();
    drain.join();
    EXPECT_EQ(leaked, 0u);
}

TEST_F(EngineAmc, StartsAndStopsFromManyThreadsStayConsistent)
{
    AmcPty port(m_dir.Path());
    ASSERT_TRUE(port.Ok());
    KivServer &server = KivServer::GetInstance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&server, t] {
            for (int i = 0; i < 20; ++i) {
                // Even threads begin with a start and odd ones with a stop, so for the same i two
                // threads start while two stop.
                if ((i + t) % 2 == 0) {
                    (void)server.StartAmcMsgRptProc();
                } else {
                    server.StopAmcMsgRptProc();
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // Which call came last is unknown after the race, so the thread is started again; this
    // succeeds whether or not it is already running.
    ASSERT_TRUE(server.StartAmcMsgRptProc());
    ASSERT_TRUE(port.Write({9, 8, 7}));
    EXPECT_TRUE(KivTestProcess::PollUntil(5, [&] { return m_sink.Bytes_() == Bytes({9, 8, 7}); }));
}
} // namespace
