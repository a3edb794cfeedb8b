// Once the service's stop has begun, nothing switches CHR reporting on again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/kiv_server.h"
#include "engine_test_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::ChrReqInfo;
using ZeKivService::KivServer;

class EngineStop : public KivEngineTest::EngineTest {};

namespace {
// Polls until pred holds or about 10 s have passed; the answer is pred's last value.
template <typename Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < 1000; ++i) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A request the next timeout cycle expires: its removal marks that cycle's start.
void PutExpired(uint32_t msgSn)
{
    ChrReqInfo info;
    info.clientId = 90;
    info.reqTime = KivServer::MonotonicSeconds() - 60;
    KivServer::GetInstance().Requests().PutReqInfo(info, msgSn);
}
} // namespace

TEST_F(EngineStop, TimeoutThreadNeverSwitchesOnAfterTheSwitchOff)
{
    const Bytes off = KernelMsg(24, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const Bytes on = KernelMsg(24, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    struct Case {
        const char *name;
        bool runningBefore; // the thread already cycles when the stop begins
    } cases[] = {{"stop begins while it runs", true}, {"thread started after the switch-off", false}};
    KivServer &server = KivServer::GetInstance();
    for (const auto &c : cases) {
        server.ResetState();
        KernelSink sink;
        LogCapture capture;
        if (c.runningBefore) {
            ASSERT_TRUE(server.StartTimeoutProc());
            ASSERT_TRUE(Eventually([&] { return capture.Contains("reset chr switch", LOG_INFO); })) << c.name;
        }
        // The stop's first step; the kernel's answer (not 0) leaves the switch marked failed.
        ASSERT_TRUE(server.SetChrSwitch(false));
        size_t resets = capture.Count("reset chr switch");
        sink.Clear();
        if (!c.runningBefore) {
            ASSERT_TRUE(server.StartTimeoutProc());
        }
        // Two whole cycles: the second expiry comes after the first cycle's switch check.
        PutExpired(10);
        ASSERT_TRUE(Eventually([&] { return capture.Contains("about to remove req, msgSn: 10", LOG_WARN); }));
        PutExpired(11);
        ASSERT_TRUE(Eventually([&] { return capture.Contains("about to remove req, msgSn: 11", LOG_WARN); }));
        server.StopTimeoutProc();
        EXPECT_FALSE(server.IsChrSwitchOk());
        for (const auto &msg : sink.Msgs()) {
            EXPECT_NE(msg, on) << c.name;
        }
        EXPECT_EQ(capture.Count("reset chr switch"), resets) << c.name;
    }
    // A later start switches on again, and the thread keeps it on.
    server.ResetState();
    KernelSink sink;
    LogCapture capture;
    ASSERT_TRUE(server.SetChrSwitch(false));
    ASSERT_TRUE(server.SetChrSwitch(true));
    ASSERT_TRUE(server.StartTimeoutProc());
    EXPECT_TRUE(Eventually([&] { return capture.Contains("reset chr switch", LOG_INFO); }));
    server.StopTimeoutProc();
    auto msgs = sink.Msgs();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], off);
    EXPECT_EQ(msgs[1], on);
    EXPECT_EQ(msgs.back(), on);
}
