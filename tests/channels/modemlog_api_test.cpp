// The modem-log bridge with the Linux library: loading, start, status, stop, replies and races.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/modemlog_api.h"
#include "common/test_process.h"
#include "log_capture.h"

namespace {
using KivPlatform::LogCapture;
using ZeKivService::ModemlogApi;
using Bytes = std::vector<uint8_t>;

// Sends requests to the modem-log bridge through ProcModemlogReq and watches what comes back
// through the reply sink. Sub builds a request: id 60 starts or stops the service by its data
// word, and other ids need a library that is already loaded. The library's worker answers from its
// own thread, so the sink stores replies under a mutex and the tests poll for them. The bridge's
// state is static and outlives a test, so TearDown stops the service before it removes the sink.
// The later tests stop the service from inside a callback, beside a waiting one and against
// concurrent senders.
struct Reply {
    uint32_t clientId;
    Bytes msg;
};

// Sub-message: 4 magic bytes, id, data length, data.
Bytes Sub(uint16_t id, const Bytes &data)
{
    // Id and length are 16 bits, low byte first. A start, id 60 with Word(1), is 12 bytes: four of
    // 0x9f, then 60, 0, 4, 0, 1, 0, 0, 0. Data beyond 65535 bytes would not fit the length field.
    Bytes m = {0x9f, 0x9f, 0x9f, 0x9f, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    for (uint8_t b : data) {
        m.push_back(b);
    }
    return m;
}
// Low byte first whatever the host's order, so Word(258) is 2, 1, 0, 0.
Bytes Word(uint32_t w)
{
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
            static_cast<uint8_t>(w >> 24)};
}
// What the library answers: a zero magic, id, length, data.
Bytes Answer(uint16_t id, const Bytes &data)
{
    Bytes m = Sub(id, data);
    m[0] = m[1] = m[2] = m[3] = 0;
    return m;
}

class ModemlogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures the fixture, so it must be gone before the fixture is. The bytes are
        // copied so that they can be compared after the callback has returned.
        ModemlogApi::SetReplySink([this](uint32_t clientId, const uint8_t *msg, uint32_t len) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_replies.push_back({clientId, Bytes(msg, msg + len)});
        });
    }
    void TearDown() override
    {
        // Comes first because the stop joins the worker; after it no callback can reach the sink
        // that the next line removes.
        Send(1, Sub(60, Word(0)));
        ModemlogApi::SetReplySink(nullptr);
        ModemlogApi::SetLibraryName("");
    }
    int32_t Send(uint32_t clientId, const Bytes &m)
    {
        return ModemlogApi::ProcModemlogReq(clientId, m.data(), static_cast<uint32_t>(m.size()));
    }
    // Returns a copy, so that callers can walk the list while the worker adds to it.
    std::vector<Reply> Replies()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies;
    }
    // Searches all replies since the test began, so it tells neither order nor number, and an
    // equal reply from earlier satisfies it.
    bool WaitReply(uint32_t clientId, const Bytes &msg)
    {
        return KivTestProcess::PollUntil(5, [&] {
            for (const Reply &r : Replies()) {
                if (r.clientId == clientId && r.msg == msg) {
                    return true;
                }
            }
            return false;
        });
    }
    LogCapture m_logs;
    std::mutex m_mutex;
    std::vector<Reply> m_replies;
};

TEST_F(ModemlogTest, StartWithoutLibraryLogsOnlyTheLoaderError)
{
    ModemlogApi::SetLibraryName("libmodemlog_missing.z.so");
    Send(1, Sub(60, Word(1)));
    EXPECT_TRUE(m_logs.Contains("dlopen failed: libmodemlog_missing.z.so", LOG_ERROR)) << m_logs.Dump();
    EXPECT_EQ(m_logs.Count("", LOG_ERROR), 1u) << m_logs.Dump();
    EXPECT_FALSE(ModemlogApi::IsLoaded());
    // Other commands say so.
    Send(1, Sub(62, Word(5)));
    // An echo request does not load the library by itself; it is refused, with an error of its
    // own.
    EXPECT_TRUE(m_logs.Contains("LoadModemlogLib or InitService failed", LOG_ERROR));
}

// A stop with nothing loaded runs through to its normal end. TearDown relies on this after tests
// that have already unloaded the library.
TEST_F(ModemlogTest, StopWhileNothingLoaded)
{
    Send(1, Sub(60, Word(0)));
    EXPECT_TRUE(m_logs.Contains("UnloadModemlogLib finished", LOG_INFO));
    EXPECT_FALSE(ModemlogApi::IsLoaded());
    EXPECT_FALSE(ModemlogApi::IsReady());
}

// The load counts only when each entry point is found. Without the stop function a started worker
// could not be ended, so the start is not even tried.
TEST_F(ModemlogTest, LibraryWithoutStopIsNotLoaded)
{
    ModemlogApi::SetLibraryName(MODEMLOG_NOSTOP_PATH);
    Send(1, Sub(60, Word(1)));
    EXPECT_TRUE(m_logs.Contains("dlsym failed: ", LOG_ERROR)) << m_logs.Dump();
    EXPECT_TRUE(m_logs.Contains("ModemlogStop", LOG_ERROR));
    EXPECT_TRUE(m_logs.Contains("LoadModemlogLib failed", LOG_ERROR));
    EXPECT_FALSE(ModemlogApi::IsLoaded());
    EXPECT_FALSE(m_logs.Contains("start StartModemlog"));
}

TEST_F(ModemlogTest, StartStatusEchoStop)
{
    Send(3, Sub(60, Word(1)));
    EXPECT_TRUE(m_logs.Contains("dlopen success: libmodemlog_shared.z.so", LOG_INFO)) << m_logs.Dump();
    EXPECT_TRUE(m_logs.Contains("LoadModemlogLib succeed", LOG_INFO));
    EXPECT_TRUE(m_logs.Contains("start StartModemlog", LOG_INFO));
    // The flag is already set when the start request returns; the status message from the worker
    // follows later and has to be waited for.
    EXPECT_TRUE(ModemlogApi::IsReady());
    ASSERT_TRUE(WaitReply(3, Answer(106, Word(1))));
    EXPECT_TRUE(m_logs.Contains("received modemlog status: 1", LOG_INFO));
    Send(3, Sub(61, {}));
    Send(4, Sub(62, {0xde, 0xad, 0xbe, 0xef, 0x01}));
    // Replies go to whoever sent the latest request.
    EXPECT_TRUE(WaitReply(4, Answer(62, {0xde, 0xad, 0xbe, 0xef, 0x01})));
    m_logs.Clear();
    // The data word 2 stops the service just as 0 does elsewhere.
    Send(4, Sub(60, Word(2)));
    // The worker says "not ready" before it ends; stop joins it, so nothing comes later.
    EXPECT_TRUE(WaitReply(4, Answer(106, Word(0))));
    EXPECT_FALSE(ModemlogApi::IsLoaded());
    EXPECT_FALSE(ModemlogApi::IsReady());
    EXPECT_TRUE(m_logs.Contains("UnloadModemlogLib finished", LOG_INFO));
    size_t count = Replies().size();
    // Here the poll must run out: a change in the number of replies within its time would mean
    // something still sends after the stop.
    EXPECT_FALSE(KivTestProcess::PollUntil(0.7, [&] { return Replies().size() != count; }));
}

TEST_F(ModemlogTest, StatusZeroClearsReadyAndIsRelayed)
{
    Send(9, Sub(60, Word(1)));
    ASSERT_TRUE(ModemlogApi::IsReady());
    // The worker's own "ready" comes first, else it would set the flag again afterwards.
    ASSERT_TRUE(KivTestProcess::PollUntil(5, [&] { return m_logs.Contains("received modemlog status: 1"); }));
    Bytes status = Answer(106, Word(0));
    // Hands the status to the bridge's control callback directly, as if the library had reported
    // it, while the real worker keeps running.
    ModemlogApi::RecvCtrlMsg(status.data(), static_cast<uint32_t>(status.size()));
    EXPECT_FALSE(ModemlogApi::IsReady());
    EXPECT_TRUE(m_logs.Contains("received modemlog status: 0", LOG_INFO));
    EXPECT_TRUE(WaitReply(9, status));
}

TEST_F(ModemlogTest, WorkerFailureReportsServiceDied)
{
    Send(2, Sub(60, Word(1)));
    Send(2, Sub(64, {}));
    // The death notice comes from the library's side after the request has returned, so the log is
    // polled.
    EXPECT_TRUE(KivTestProcess::PollUntil(5, [&] { return m_logs.Contains("modemlog service died", LOG_WARN); }));
    // The ready flag keeps its value.
    EXPECT_TRUE(ModemlogApi::IsReady());
}

// The callback runs on the worker's thread, and a stop from there cannot join that same thread
// without waiting forever. The unload therefore finishes after the callback and is polled for. The
// sink refers to a local, so the library has to be gone before the test returns.
TEST_F(ModemlogTest, StopFromInsideTheControlCallbackDoesNotWait)
{
    std::atomic<bool> stopped {false};
    ModemlogApi::SetReplySink([&](uint32_t clientId, const uint8_t *msg, uint32_t len) {
        // The length is checked before byte 4, the low byte of the id, is read. Status messages
        // carry 106 there and pass by. The exchange comes last, so that only an echo sets the flag
        // and only the first one stops the service.
        if (len >= 8 && msg[4] == 62 && !stopped.exchange(true)) {
            Bytes stop = Sub(60, Word(0));
            (void)ModemlogApi::ProcModemlogReq(clientId, stop.data(), static_cast<uint32_t>(stop.size()));
        }
    });
    Send(5, Sub(60, Word(1)));
    Send(5, Sub(62, {7}));
    EXPECT_TRUE(KivTestProcess::PollUntil(5, [] { return !ModemlogApi::IsLoaded(); })) << m_logs.Dump();
    EXPECT_TRUE(stopped.load());
}

// A client whose callback waits for the stop it asked for on another thread (an IPC client that
// stops the modem log from inside its callback): the stop completes while the callback waits.
TEST_F(ModemlogTest, StopFromAnotherThreadWhileTheCallbackWaitsForIt)
{
    std::atomic<bool> asked {false};
    std::atomic<bool> stopDone {false};
    std::atomic<bool> doneInCallback {false};
    std::atomic<bool> callbackReturned {false};
    std::thread stopper;
    ModemlogApi::SetReplySink([&](uint32_t clientId, const uint8_t *msg, uint32_t len) {
        // Only the first echo goes on; a second pass would assign to a thread that is still
        // joinable, which terminates the process.
        if (len < 8 || msg[4] != 62 || asked.exchange(true)) {
            return;
        }
        // The client id is taken by value because the sink's parameters may be gone before this
        // thread ends. What it takes by reference are locals of the test, which joins it.
        stopper = std::thread([&, clientId] {
            Bytes stop = Sub(60, Word(0));
            (void)ModemlogApi::ProcModemlogReq(clientId, stop.data(), static_cast<uint32_t>(stop.size()));
            stopDone.store(true);
        });
        // The wait is bounded: if the stop waited for this callback, both would hang, and the
        // limit turns that into a false result.
        doneInCallback.store(KivTestProcess::PollUntil(5, [&] { return stopDone.load(); }));
        callbackReturned.store(true);
    });
    Send(5, Sub(60, Word(1)));
    Send(5, Sub(62, {7}));
    // Waiting for the callback's return as well makes sure that the assignment to the thread
    // object is over before it is joined. The limit of 10 leaves room for the 5 inside the
    // callback.
    ASSERT_TRUE(KivTestProcess::PollUntil(10, [&] { return stopDone.load() && callbackReturned.load(); }))
        << m_logs.Dump();
    stopper.join();
    EXPECT_TRUE(doneInCallback.load());
    EXPECT_FALSE(ModemlogApi::IsLoaded());
}

// Stops and starts on one thread while others send: no entry point of a closed library runs.
TEST_F(ModemlogTest, StopWhileOthersSendNeverCrashes)
{
    std::atomic<bool> done {false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            // Echo requests do not load the library, so loading and unloading stay with the main
            // thread. Requests that arrive while it is unloaded are refused, and that result is
            // ignored.
            Bytes echo = Sub(62, Word(t));
            while (!done.load()) {
                (void)ModemlogApi::ProcModemlogReq(10 + t, echo.data(), static_cast<uint32_t>(echo.size()));
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        Send(1, Sub(60, Word(1)));
        Send(1, Sub(60, Word(0)));
    }
    done.store(true);
    for (auto &t : senders) {
        // The senders refer to locals of this test and must end before those go.
        t.join();
    }
    Send(1, Sub(60, Word(0)));
    EXPECT_FALSE(ModemlogApi::IsLoaded());
}
} // namespace

// A process that exits while the library's service runs (no stop) ends normally: the worker is
// ended at exit instead of terminating the process.
TEST(ModemlogLibraryTest, ExitWithTheServiceRunningEndsNormally)
{
    // Runs in a process of its own because a worker that outlives exit would abort the process,
    // here the test runner.
    KivTestProcess::RunResult run = KivTestProcess::RunProgram({MODEMLOG_EXIT_PROBE_PATH}, "", 20);
    // Zero also rules out the probe's own codes: 3 when the library does not load, 4 when an entry
    // point is missing or the start is refused.
    EXPECT_EQ(run.status, 0) << run.err;
}
