// Report and timeout threads, request expiry, the CHR switch and the time base.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

#include "common/test_process.h"
#include "engine/kiv_server.h"
#include "engine_test_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::ChrReqInfo;
using ZeKivService::KivServer;

// Both fixtures add nothing to EngineTest; the two names only group the tests, so a gtest filter
// can run the time tests or the thread tests alone.
class EngineTime : public KivEngineTest::EngineTest {};
class EngineThreads : public KivEngineTest::EngineTest {};

namespace {
// Wall-clock milliseconds since the epoch, the scale on which the tests compare GetSystemTime. The
// seconds are widened to 64 bits before the multiplication, and the microseconds are cut, not
// rounded: 12 s and 345678 us give 12345.
uint64_t NowMs()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// Polls until pred holds or about 10 s have passed; the answer is pred's last value.
template <typename Pred>
bool Eventually(Pred pred)
{
    return KivTestProcess::PollUntil(10, pred, 10);
}

// Points KIV_SYSROOT at a temporary directory that has a proc folder, so the server's read of
// /proc/getslice lands on a file the test controls. The variable belongs to the whole process, so
// two of these must not be alive at once. The destructor body runs before the members are
// destroyed, so the variable is gone before m_tmp is.
class SysrootDir {
public:
    SysrootDir()
    {
        m_dir = m_tmp.Path();
        std::string proc = m_dir + "/proc";
        mkdir(proc.c_str(), 0755);
        setenv("KIV_SYSROOT", m_dir.c_str(), 1);
    }
    ~SysrootDir()
    {
        unsetenv("KIV_SYSROOT");
    }
    std::string Slice() const { return m_dir + "/proc/getslice"; }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is on disk before the server reads it. An empty text still leaves an existing file of
    // zero length.
    void WriteSlice(const std::string &text) const { std::ofstream(Slice()) << text; }

private:
    KivTestProcess::TempDir m_tmp {"kiv_engine"};
    std::string m_dir;
};
} // namespace

TEST_F(EngineTime, StrToUll)
{
    // maxLen caps the characters read, so "1a2b" with 2 gives 0x1A and any text with 0 gives 0.
    // Parsing ends at the first character that is not a hex digit: "12g3" gives 0x12, and "0x10"
    // gives 0 because the x follows the leading zero.
    struct Case {
        const char *text;
        uint32_t maxLen;
        uint64_t value;
    } cases[] = {
        {"1a2b", 128, 0x1A2B},
        {"1a2b", 2, 0x1A},
        {"", 128, 0},
        {"1A2B", 128, 0x1A2B},
        {"ff\n", 128, 0xFF},
        {"0x10", 128, 0},
        {"12g3", 128, 0x12},
        {"ffffffffffffffff", 128, 0xFFFFFFFFFFFFFFFFULL},
        {"7fff0", 0, 0},
        {nullptr, 128, 0},
    };
    for (const auto &c : cases) {
        // The null row prints a word instead, because streaming a null char pointer is undefined
        // behaviour.
        EXPECT_EQ(KivServer::StrToUll(c.text, c.maxLen), c.value) << (c.text ? c.text : "null") << "/" << c.maxLen;
    }
}

TEST_F(EngineTime, SystemBaseTimeFromSliceCounter)
{
    SysrootDir root;
    KivServer &server = KivServer::GetInstance();
    root.WriteSlice("1a2b\n");
    LogCapture capture;
    // The two clock readings bracket the update, so the stored system time can be checked without
    // knowing its exact value.
    uint64_t before = NowMs();
    server.UpdateSystemBaseTime();
    uint64_t after = NowMs();
    EXPECT_EQ(server.GetSliceTime(), 0x1A2Bu);
    EXPECT_GE(server.GetSystemTime(), before);
    EXPECT_LE(server.GetSystemTime(), after);
    // The file holds hex and the log prints decimal: 0x1A2B is 4096 + 2560 + 32 + 11 = 6699.
    EXPECT_TRUE(capture.Contains("systemTime: " + std::to_string(server.GetSystemTime()) + ", sliceTime: 6699",
                                 LOG_INFO));

    // An empty file and a missing one keep the previous slice value; the wall clock is refreshed.
    struct Case {
        bool present;
        const char *log;
    } cases[] = {{true, "read /proc/getslice failed, errno:"}, {false, "open /proc/getslice failed, errno:2"}};
    // Both rows rely on the 0x1A2B stored by the successful update above; a failed read that reset
    // the slice time would show up as a different value.
    for (const auto &c : cases) {
        if (c.present) {
            root.WriteSlice("");
        } else {
            unlink(root.Slice().c_str());
        }
        LogCapture inner;
        uint64_t start = NowMs();
        server.UpdateSystemBaseTime();
        EXPECT_TRUE(inner.Contains(c.log, LOG_ERROR)) << inner.Dump();
        EXPECT_EQ(server.GetSliceTime(), 0x1A2Bu);
        EXPECT_GE(server.GetSystemTime(), start);
    }
}

TEST_F(EngineThreads, SwitchMessageBytes)
{
    // In the last row the sink reports a failed send: SetChrSwitch has to return false, yet the
    // message must still have reached the sink with the same bytes.
    struct Case {
        bool on;
        bool sendOk;
    } cases[] = {{true, true}, {false, true}, {true, false}};
    for (const auto &c : cases) {
        KernelSink sink(c.sendOk);
        LogCapture capture;
        EXPECT_EQ(KivServer::GetInstance().SetChrSwitch(c.on), c.sendOk);
        auto msgs = sink.Msgs();
        ASSERT_EQ(msgs.size(), 1u);
        // The switch state is the ninth of the 12 payload bytes, 1 for on and 0 for off. The other
        // 24 of the 36 bytes checked below come from KernelMsg.
        Bytes expected = KernelMsg(24, 0, {0, 0, 0, 0, 0, 0, 0, 0, c.on ? uint8_t(1) : uint8_t(0), 0, 0, 0});
        EXPECT_EQ(msgs[0], expected);
        EXPECT_EQ(msgs[0].size(), 36u);
        EXPECT_TRUE(capture.Contains(std::string("Send SetChrSwitch msg To Kernel, ret: ") + (c.sendOk ? "1" : "0"),
                                     LOG_INFO));
    }
}

TEST_F(EngineThreads, StopsOfThreadsThatDoNotRun)
{
    LogCapture capture;
    KivServer &server = KivServer::GetInstance();
    server.StopMsgRptProc();
    server.StopTimeoutProc();
    EXPECT_TRUE(capture.Contains("msg report thread already stopped", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("Timeout Manager thread already stopped", LOG_INFO));
    server.StopAmcMsgRptProc();
    EXPECT_TRUE(capture.Contains("amc msg report thread already stopped", LOG_ERROR));
}

TEST_F(EngineThreads, ReportThreadStopsWhileKernelIsSilent)
{
    // Nothing is written to the ring, so the stop has to end a thread that has no packet to wake
    // it.
    ScopedRing ring;
    KivServer &server = KivServer::GetInstance();
    LogCapture capture;
    ASSERT_TRUE(server.StartMsgRptProc());
    EXPECT_TRUE(capture.Contains("msg report thread started", LOG_INFO));
    EXPECT_TRUE(server.StartMsgRptProc()); // already running: nothing changes
    EXPECT_EQ(capture.Count("msg report thread started"), 1u);
    server.StopMsgRptProc();
    EXPECT_TRUE(capture.Contains("msg report thread stopped", LOG_INFO));
    EXPECT_TRUE(capture.Contains("Free buffer succeed", LOG_INFO)); // only after the thread ended
    EXPECT_FALSE(capture.Contains("buffers kept"));
    EXPECT_FALSE(capture.Contains("Stop thread timeout"));
}

TEST_F(EngineThreads, PacketsSurviveStopAndRestart)
{
    KernelSink sink;
    ScopedRing scoped;
    auto &ring = scoped.Ring();
    KivServer &server = KivServer::GetInstance();
    LogCapture capture;
    ASSERT_TRUE(server.StartMsgRptProc());
    constexpr int kPackets = 200;
    for (int i = 0; i < kPackets; ++i) {
        // Each packet carries its own result, 1000 to 1199. All have four digits, so the text
        // searched for one result can't match the start of another.
        Bytes msg = KernelMsg(24, 0, ReplyPayload(0, 0, 0, 1000 + i));
        ASSERT_EQ(ring.WriteDataPacket(msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    }
    // Stopping right after the writes can leave packets unread in the ring; the restarted thread
    // has to pick those up without repeating the ones already handled.
    server.StopMsgRptProc();
    ASSERT_TRUE(server.StartMsgRptProc());
    EXPECT_TRUE(Eventually([&] { return capture.Count("received ind switch reply, result: ") >= kPackets; }));
    server.StopMsgRptProc();
    // The exact count is taken after the stop, when the thread can add no further line. The poll
    // above only shows that enough arrived; this shows that none came twice.
    EXPECT_EQ(capture.Count("received ind switch reply, result: "), static_cast<size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(capture.Count("received ind switch reply, result: " + std::to_string(1000 + i)), 1u) << i;
    }
}

TEST_F(EngineThreads, ExpiredRequestsAreRemovedInSerialOrder)
{
    KivServer &server = KivServer::GetInstance();
    int64_t now = KivServer::MonotonicSeconds();
    struct Case {
        // The ages sit on both sides of the limit: 4 seconds stays and 5 seconds expires. The
        // serial numbers are put in unsorted, so removal of 10 before 20 does not just follow the
        // order of insertion.
        uint32_t msgSn;
        int64_t age;
        bool expires;
    } cases[] = {{30, 4, false}, {10, 5, true}, {20, 60, true}, {40, 0, false}};
    for (const auto &c : cases) {
        ChrReqInfo info;
        info.clientId = c.msgSn + 1;
        info.reqTime = now - c.age;
        info.msgType = 1;
        server.Requests().PutReqInfo(info, c.msgSn);
    }
    LogCapture capture;
    server.ExpireRequests();
    // cnt is the number of requests before the removal, so 4 for serial 10 and 3 for serial 20
    // also prove the order.
    EXPECT_TRUE(capture.Contains("about to remove req, msgSn: 10, clientId: 11, cnt: 4", LOG_WARN));
    EXPECT_TRUE(capture.Contains("about to remove req, msgSn: 20, clientId: 21, cnt: 3", LOG_WARN));
    for (const auto &c : cases) {
        ChrReqInfo info;
        EXPECT_EQ(server.Requests().GetReqInfo(c.msgSn, info), !c.expires) << c.msgSn;
    }
    // The timeout answer goes to the requesting client (here none is registered).
    EXPECT_TRUE(capture.Contains("SendCnfMsg, clientId not found: 11", LOG_ERROR));
}

TEST_F(EngineThreads, TimeoutThreadResendsSwitchUntilConfirmed)
{
    KernelSink sink;
    KivServer &server = KivServer::GetInstance();
    // The resend depends on an unconfirmed switch. The test feeds in no kernel reply, so the
    // switch stays unconfirmed while the thread runs.
    ASSERT_FALSE(server.IsChrSwitchOk());
    LogCapture capture;
    ASSERT_TRUE(server.StartTimeoutProc());
    EXPECT_TRUE(capture.Contains("Timeout Manager thread started", LOG_INFO));
    ASSERT_TRUE(Eventually([&] { return capture.Contains("reset chr switch", LOG_INFO); }));
    // Stopped during its 5-second pause: the stop completes without a timeout.
    server.StopTimeoutProc();
    EXPECT_TRUE(capture.Contains("Timeout Manager thread stopped", LOG_INFO));
    EXPECT_FALSE(capture.Contains("Stop thread timeout"));
    auto msgs = sink.Msgs();
    // At least one, not exactly one: the thread may send again before it is stopped, so only the
    // first message is compared.
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], KernelMsg(24, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}
