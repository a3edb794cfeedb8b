/*
 * Checks the text, level and length limit of log lines by catching them where they leave the
 * logger. A LogCapture collects the entries while it is in scope, a hook does so from a given
 * level up, and one test reads the real stderr through a pipe. Hooks and stderr belong to the
 * whole process, so a test that changes them must put them back before it ends. Otherwise later
 * tests would write to a sink that is gone.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "log_capture.h"
#include "utils/kiv_logger.h"

using KivLogUtil::KivLogger;
using KivPlatform::LogCapture;

TEST(KivLogger, PrefixesFunctionAndLineUnderTheServiceTagAndDomain)
{
    LogCapture capture;
    KivLogger::GetInstance().WriteLog(KivLogUtil::ERROR, "SendKivMsg", 65, "HDI - dataLen is zero");
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "[SendKivMsg:65] HDI - dataLen is zero");
    EXPECT_EQ(entries[0].tag, "kiv_service");
    EXPECT_EQ(entries[0].domain, 0xD002510u);
    EXPECT_EQ(entries[0].level, LOG_ERROR);
}

TEST(KivLogger, MapsLevels)
{
    // The level is a plain number, so that values outside the named levels can be tried; 7 and 100
    // must fall back to debug.
    struct Case {
        unsigned int level;
        LogLevel expected;
    } cases[] = {{0, LOG_INFO}, {1, LOG_WARN}, {2, LOG_ERROR}, {3, LOG_DEBUG}, {7, LOG_DEBUG}, {100, LOG_DEBUG}};
    for (const auto &c : cases) {
        // A new capture for each case keeps earlier entries out of the count.
        LogCapture capture;
        KivLogger::GetInstance().WriteLog(static_cast<KivLogUtil::KivLogType>(c.level), "F", 1, "x %d", 1);
        auto entries = capture.Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.expected) << "level " << c.level;
    }
}

TEST(KivLogger, MacroPassesThePlainFunctionName)
{
    LogCapture capture;
    KIV_LOGI("value %u", 5u);
    // Must stay directly below the macro call, since it works out that call's line from its own.
    unsigned int line = __LINE__ - 1;
    // The test framework places the body in a method named TestBody, and the class name must not
    // appear in front of it.
    EXPECT_EQ(capture.Entries().at(0).text, "[TestBody:" + std::to_string(line) + "] value 5");
}

TEST(KivLogger, NullFormatLogsNothing)
{
    LogCapture capture;
    KivLogger::GetInstance().WriteLog(KivLogUtil::INFO, "F", 1, nullptr);
    EXPECT_TRUE(capture.Entries().empty());
}

TEST(KivLogger, LimitsTheLineTo1023CharactersAndDropsLongerOnesWhole)
{
    // "[F:1] " is 6 characters: 1017 more fit exactly, 1018 do not.
    std::string fits(1017, 'a');
    // With the prefix this makes 1024 characters. The line is not cut short: an error entry takes
    // its place, even though the call logged at info level.
    std::string tooLong(1018, 'a');
    LogCapture capture;
    KivLogger::GetInstance().WriteLog(KivLogUtil::INFO, "F", 1, "%s", fits.c_str());
    KivLogger::GetInstance().WriteLog(KivLogUtil::INFO, "F", 1, "%s", tooLong.c_str());
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text.size(), 1023u);
    EXPECT_EQ(entries[1].text, "WriteLog vsnprintf_s failed: -1");
    EXPECT_EQ(entries[1].level, LOG_ERROR);
}

TEST(KivLogger, PrefixTooLongFailsThePrefix)
{
    // The name alone is past the limit, so the step that builds the prefix fails and the message
    // text is never added. The error names snprintf_s here and vsnprintf_s in the test above,
    // which tells the two steps apart.
    std::string name(1100, 'f');
    LogCapture capture;
    KivLogger::GetInstance().WriteLog(KivLogUtil::WARN, name.c_str(), 1, "text");
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "WriteLog snprintf_s failed: -1");
    EXPECT_EQ(entries[0].level, LOG_ERROR);
}

TEST(KivLogger, EntriesTheSinkWouldDropAreNotFormatted)
{
    // A level set in the environment would change the default checked here.
    unsetenv("KIV_LOG_LEVEL");
    // The stderr sink prints info and above by default.
    EXPECT_FALSE(HiLogIsLoggable(0xD002510, "kiv_service", LOG_DEBUG));
    EXPECT_TRUE(HiLogIsLoggable(0xD002510, "kiv_service", LOG_INFO));
    {
        LogCapture capture;
        EXPECT_TRUE(HiLogIsLoggable(0xD002510, "kiv_service", LOG_DEBUG)) << "a capture sees every level";
    }
    KivPlatform::MuteLog();
    EXPECT_FALSE(HiLogIsLoggable(0xD002510, "kiv_service", LOG_FATAL));
    HiLogSetHook(nullptr, nullptr);

    struct Seen {
        int count = 0;
    } seen;
    // The hook is a plain function pointer, so the lambda cannot capture and gets its counter
    // through ctx.
    HiLogSetHookAtLevel([](const HiLogEntry *, void *ctx) { ++static_cast<Seen *>(ctx)->count; }, &seen, LOG_WARN);
    KIV_LOGD("dropped %d", 1);
    KIV_LOGI("dropped %d", 2);
    KIV_LOGW("kept %d", 3);
    KIV_LOGE("kept %d", 4);
    HiLogSetHook(nullptr, nullptr);
    EXPECT_EQ(seen.count, 2);
}

TEST(KivLogger, ArgumentsOfADroppedLevelAreNotEvaluated)
{
    struct Seen {
        std::vector<std::string> texts;
    } seen;
    // seen is a local object, so the hook has to be removed before the test returns.
    HiLogSetHookAtLevel([](const HiLogEntry *e, void *ctx) { static_cast<Seen *>(ctx)->texts.push_back(e->text); },
                        &seen, LOG_INFO);
    int built = 0;
    auto costly = [&built] {
        ++built;
        return std::string("01 02 ");
    };
    EXPECT_FALSE(KivLogUtil::KivLogger::IsLoggable(KivLogUtil::DEBUG));
    EXPECT_TRUE(KivLogUtil::KivLogger::IsLoggable(KivLogUtil::INFO));
    // The macro must check the level before it touches its arguments; a plain function call would
    // run costly() first.
    KIV_LOGD("REQ %s", costly().c_str());
    EXPECT_EQ(built, 0);
    KIV_LOGI("REQ %s", costly().c_str());
    // Removed before the assertions, as a failed ASSERT returns at once and would leave the hook
    // pointing at a dead object.
    HiLogSetHook(nullptr, nullptr);
    EXPECT_EQ(built, 1);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_NE(seen.texts[0].find("] REQ 01 02 "), std::string::npos) << seen.texts[0];
}

namespace {
// The pid and tid fields of the stderr line that holds text.
bool LineIds(const std::string &out, const std::string &text, long &pid, long &tid)
{
    size_t at = out.find(text);
    if (at == std::string::npos) {
        return false;
    }
    // rfind gives npos when the text is on the first line, so that line starts at 0.
    size_t start = out.rfind('\n', at);
    std::string line = out.substr(start == std::string::npos ? 0 : start + 1, at);
    char day[16];
    char clock[32];
    // The widths leave room for the terminating zero in both buffers. Reading stops after four
    // fields, so the rest of the text does not matter.
    return sscanf(line.c_str(), "%15s %31s %ld %ld", day, clock, &pid, &tid) == 4;
}
} // namespace

// Each stderr line names its process and thread, also in a child forked after lines were written.
TEST(KivLogger, StderrLinesCarryTheProcessAndThreadIds)
{
    // With a hook in place the lines might not reach stderr.
    HiLogSetHook(nullptr, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    // Nothing reads the pipe until all writers are done, so the lines written here must fit into
    // its buffer.
    KIV_LOGI("from the main thread");
    long otherTid = 0;
    std::thread([&otherTid] {
        otherTid = static_cast<long>(syscall(SYS_gettid));
        // The thread is joined at once, so otherTid can be read later without a race.
        KIV_LOGI("from another thread");
    }).join();
    pid_t child = fork();
    if (child == 0) {
        KIV_LOGI("from the child");
        // _exit skips the exit handlers and buffers copied from the parent, so the child does not
        // act as a second test run.
        _exit(0);
    }
    int status = 0;
    // Waiting makes sure that the child's line is in the pipe and that its copy of the write end
    // is closed.
    waitpid(child, &status, 0);
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // stderr was pointed back above and this closes the last write end; while one is open, the
    // read loop would never see the end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    struct Case {
        const char *text;
        long pid;
        long tid;
    };
    long self = static_cast<long>(getpid());
    // The child's only thread has a thread id equal to its process id. Ids kept from the parent
    // across the fork would fail this case.
    for (const Case &c : {Case {"from the main thread", self, static_cast<long>(syscall(SYS_gettid))},
                          Case {"from another thread", self, otherTid},
                          Case {"from the child", static_cast<long>(child), static_cast<long>(child)}}) {
        long pid = 0;
        long tid = 0;
        ASSERT_TRUE(LineIds(out, c.text, pid, tid)) << c.text << " not in: " << out;
        EXPECT_EQ(pid, c.pid) << c.text;
        EXPECT_EQ(tid, c.tid) << c.text;
    }
}
