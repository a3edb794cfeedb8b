/*
 * Checks the life cycle of a thread wrapper that calls a routine over and over: start, stop with a
 * timeout, restart, and destruction while running. The routine records its calls in a shared
 * counter, and the tests wait on that counter or on the wrapper's state. GetState() is 0 before a
 * start, 2 after a stop that had no thread to end, and 3 once the loop has ended. A timed-out stop
 * stays requested, and the loop ends after its current call.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/poll.h"
#include "log_capture.h"
#include "utils/wex_thread.h"

using WexThreadManager::WexThread;
using KivPlatform::LogCapture;

namespace {
// The routine's thread updates the atomics while the test reads them. sleepUs is a plain field, so
// it is set before a start or after the old loop has ended. A maxInside above 1 would mean that
// two loops ran at once.
struct Counter {
    std::atomic<int> calls {0};
    std::atomic<int> inside {0};
    std::atomic<int> maxInside {0};
    useconds_t sleepUs = 1000;
};

void CountingRoutine(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    int now = ++c->inside;
    int seen = c->maxInside.load();
    // A failed exchange reloads seen, so the empty body is enough: the loop ends once now is
    // stored or a value at least as high is already there.
    while (now > seen && !c->maxInside.compare_exchange_weak(seen, now)) {
    }
    usleep(c->sleepUs);
    --c->inside;
    ++c->calls;
}

bool WaitFor(const std::function<bool()> &cond, int ms)
{
    // PollUntil takes seconds; dividing by 1000.0 keeps fractions, which integer division would
    // drop.
    return KivTestProcess::PollUntil(ms / 1000.0, cond, 1);
}
} // namespace

TEST(WexThread, RunsTheRoutineUntilStopped)
{
    LogCapture capture;
    Counter c;
    WexThread t("Worker", &CountingRoutine, &c);
    EXPECT_EQ(t.GetState(), 0);
    ASSERT_TRUE(t.StartRun(2048));
    EXPECT_TRUE(capture.Contains("Create thread scceed: Worker, tid: "));
    ASSERT_TRUE(WaitFor([&] { return c.calls.load() >= 3; }, 2000));
    EXPECT_TRUE(t.StopRun(2));
    EXPECT_EQ(t.GetState(), 3);
    EXPECT_FALSE(t.IsRunning());
    int after = c.calls.load();
    // At about 1 ms a call, a loop still alive would add many calls in these 20 ms.
    usleep(20000);
    EXPECT_EQ(c.calls.load(), after) << "no routine call after the stop";
    EXPECT_TRUE(capture.Contains("Thread stopping: Worker"));
    EXPECT_TRUE(capture.Contains("Thread stopped: Worker"));

    EXPECT_TRUE(t.StopRun(2));
    EXPECT_TRUE(capture.Contains("Thread already stopped: Worker"));

    // A stopped wrapper starts again.
    int before = c.calls.load();
    ASSERT_TRUE(t.StartRun(2048));
    ASSERT_TRUE(WaitFor([&] { return c.calls.load() > before; }, 2000));
    EXPECT_TRUE(t.StopRun(2));
}

TEST(WexThread, StartTwiceKeepsOneThread)
{
    LogCapture capture;
    Counter c;
    WexThread t("Twice", &CountingRoutine, &c);
    ASSERT_TRUE(t.StartRun(2048));
    EXPECT_TRUE(t.StartRun(2048));
    EXPECT_TRUE(capture.Contains("Thread already started: Twice"));
    // Five calls give a second loop, had one been started, time to overlap and raise maxInside.
    ASSERT_TRUE(WaitFor([&] { return c.calls.load() >= 5; }, 2000));
    EXPECT_TRUE(t.StopRun(2));
    EXPECT_EQ(c.maxInside.load(), 1);
    EXPECT_EQ(capture.Count("Create thread scceed: Twice"), 1u);
}

TEST(WexThread, StopTimesOutWhileTheRoutineSleepsThenTheLoopEnds)
{
    LogCapture capture;
    Counter c;
    c.sleepUs = 5000000;
    WexThread t("Sleeper", &CountingRoutine, &c);
    ASSERT_TRUE(t.StartRun(2048));
    // The stop has to arrive during a call; otherwise the loop could end at once and no timeout
    // would occur.
    ASSERT_TRUE(WaitFor([&] { return c.inside.load() == 1; }, 2000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.StopRun(2));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The argument 2 is in seconds, and the bounds leave room for scheduling.
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_TRUE(capture.Contains("Stop thread timeout: Sleeper"));

    // While the old loop is still inside its routine a new start is refused.
    EXPECT_FALSE(t.StartRun(2048));
    EXPECT_TRUE(capture.Contains("Thread still stopping: Sleeper", LOG_ERROR));

    // About 3 of the routine's 5 seconds remain after the timeout, so 5000 ms is enough. One call
    // in total shows that the loop honoured the earlier stop.
    ASSERT_TRUE(WaitFor([&] { return t.GetState() == 3; }, 5000));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(c.calls.load(), 1);
    // Once it has ended, the wrapper starts again and only one loop runs.
    c.sleepUs = 1000;
    ASSERT_TRUE(t.StartRun(2048));
    ASSERT_TRUE(WaitFor([&] { return c.calls.load() >= 3; }, 2000));
    EXPECT_TRUE(t.StopRun(2));
    EXPECT_EQ(c.maxInside.load(), 1);
}

TEST(WexThread, StopZeroDoesNotWait)
{
    LogCapture capture;
    Counter c;
    c.sleepUs = 300000;
    WexThread t("NoWait", &CountingRoutine, &c);
    ASSERT_TRUE(t.StartRun(2048));
    ASSERT_TRUE(WaitFor([&] { return c.inside.load() == 1; }, 2000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.StopRun(0));
    // Far below the 300 ms a call takes, so waiting for the routine would be noticed.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.1);
    ASSERT_TRUE(WaitFor([&] { return t.GetState() == 3; }, 2000));
    EXPECT_TRUE(t.StopRun(2));
}

TEST(WexThread, StopBeforeStartSucceedsAndLeavesStateStopping)
{
    LogCapture capture;
    Counter c;
    WexThread t("Never", &CountingRoutine, &c);
    EXPECT_TRUE(t.StopRun(2));
    // No loop ran that could move the state on to 3, so code polling for 3 would not see it after
    // such a stop.
    EXPECT_EQ(t.GetState(), 2);
    EXPECT_TRUE(capture.Contains("Thread stopped: Never"));
    EXPECT_EQ(c.calls.load(), 0);
}

TEST(WexThread, DestructorDetachesARunningLoopWithoutBlocking)
{
    LogCapture capture;
    // Static: the detached loop may outlive this scope. Reset for repeated runs.
    static Counter c;
    c.calls = 0;
    c.inside = 0;
    c.maxInside = 0;
    c.sleepUs = 200000;
    auto start = std::chrono::steady_clock::now();
    {
        WexThread t("Detached", &CountingRoutine, &c);
        ASSERT_TRUE(t.StartRun(2048));
        ASSERT_TRUE(WaitFor([&] { return c.inside.load() == 1; }, 2000));
    }
    // The bound is just under one 200 ms call, so a destructor that joined the thread would exceed
    // it.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.19);
    EXPECT_TRUE(capture.Contains("Detached", LOG_WARN));
    // The detached loop ends after its current call and calls no more.
    ASSERT_TRUE(WaitFor([&] { return c.inside.load() == 0; }, 2000));
    // The routine lowers inside before it raises calls, so the count may lag for a moment. 250 ms
    // also outlasts a whole further call, which would make it 2.
    usleep(250000);
    EXPECT_EQ(c.calls.load(), 1);
}
