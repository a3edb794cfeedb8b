/*
 * Formats log lines and passes each to an installed hook or, without one, to stderr. HiLogPrint
 * checks the level without a lock, strips the privacy marks, formats on the stack and then picks
 * the destination under a shared lock. Installing a hook takes the same lock exclusively, so hook
 * and context always change together.
 */
#include "hilog/log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace {
constexpr size_t kMaxEntry = 4096;

std::shared_mutex g_hookMutex;
HiLogHook g_hook = nullptr;
void *g_hookContext = nullptr;
// Lowest level that reaches the hook while one is set, the sink's threshold otherwise.
std::atomic<int> g_minLevel {-1};

// Lowest level the stderr sink prints: $KIV_LOG_LEVEL (debug, info, warn, error), info by default.
int SinkThreshold()
{
    // The environment is read once, on first use; later changes have no effect, and an unknown
    // value counts as info.
    static const int threshold = [] {
        const char *env = getenv("KIV_LOG_LEVEL");
        if (env == nullptr) {
            return static_cast<int>(LOG_INFO);
        }
        if (strcmp(env, "debug") == 0) {
            return static_cast<int>(LOG_DEBUG);
        }
        if (strcmp(env, "warn") == 0) {
            return static_cast<int>(LOG_WARN);
        }
        if (strcmp(env, "error") == 0) {
            return static_cast<int>(LOG_ERROR);
        }
        return static_cast<int>(LOG_INFO);
    }();
    return threshold;
}

char LevelLetter(LogLevel level)
{
    switch (level) {
        case LOG_DEBUG: return 'D';
        case LOG_INFO: return 'I';
        case LOG_WARN: return 'W';
        case LOG_ERROR: return 'E';
        case LOG_FATAL: return 'F';
        default: return '?';
    }
}

// Drops the privacy marks ("{public}", "{private}") that follow a '%'.
void StripPrivacy(const char *fmt, char *out, size_t outSize)
{
    size_t o = 0;
    // The bound keeps one byte for the terminator, so an overlong format is cut.
    for (size_t i = 0; fmt[i] != '\0' && o + 1 < outSize; ++i) {
        out[o++] = fmt[i];
        if (fmt[i] == '%' && fmt[i + 1] == '{') {
            const char *close = strchr(fmt + i + 1, '}');
            if (close != nullptr) {
                // Jumps to the closing brace, which the loop's increment then skips: "%{public}s"
                // becomes "%s".
                i = static_cast<size_t>(close - fmt);
            }
        }
    }
    out[o] = '\0';
}

// The ids of a line, asked of the kernel once per process and thread; a forked child asks anew.
thread_local long t_tid = 0;
std::atomic<int> g_pid {0};

void ForgetIdsAfterFork()
{
    // Only the forking thread lives on in the child, so clearing its own copy is enough.
    t_tid = 0;
    g_pid.store(0, std::memory_order_relaxed);
}

int ProcessId()
{
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetIdsAfterFork) == 0;
    (void)registered;
    // Relaxed order will do: threads racing here store the same id.
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

long ThreadId()
{
    if (t_tid == 0) {
        t_tid = static_cast<long>(syscall(SYS_gettid));
    }
    return t_tid;
}

void WriteToStderr(const HiLogEntry &entry)
{
    // Checked again because a hook with a lower threshold may have been removed after HiLogPrint
    // tested the level.
    if (static_cast<int>(entry.level) < SinkThreshold()) {
        return;
    }
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local {};
    localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s.%03ld %d %ld %c %05X/%s: %s\n", stamp, ts.tv_nsec / 1000000L, ProcessId(), ThreadId(),
            LevelLetter(entry.level), entry.domain, entry.tag != nullptr ? entry.tag : "", entry.text);
}
} // namespace

extern "C" bool HiLogIsLoggable(unsigned int, const char *, LogLevel level)
{
    int min = g_minLevel.load(std::memory_order_relaxed);
    // A negative minimum means no hook is set, so the sink's threshold decides.
    return static_cast<int>(level) >= (min < 0 ? SinkThreshold() : min);
}

extern "C" int HiLogPrint(LogType type, LogLevel level, unsigned int domain, const char *tag, const char *fmt, ...)
{
    if (fmt == nullptr || !HiLogIsLoggable(domain, tag, level)) {
        return -1;
    }
    char plainFmt[kMaxEntry];
    StripPrivacy(fmt, plainFmt, sizeof(plainFmt));
    char text[kMaxEntry];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond the buffer is cut, yet n is the full length and may exceed what was delivered.
    int n = vsnprintf(text, sizeof(text), plainFmt, ap);
    va_end(ap);
    if (n < 0) {
        return -1;
    }
    HiLogEntry entry {type, level, domain, tag, text};
    std::shared_lock<std::shared_mutex> lock(g_hookMutex);
    if (g_hook != nullptr) {
        // Runs under the shared lock, so a hook must not set or remove hooks: that would deadlock.
        // The entry's text is on this stack and must be copied to be kept.
        g_hook(&entry, g_hookContext);
    } else {
        WriteToStderr(entry);
    }
    return n;
}

extern "C" void HiLogSetHookAtLevel(HiLogHook hook, void *context, LogLevel minLevel)
{
    // Waits for running hook calls to end, so the old context is no longer in use once this
    // returns.
    std::unique_lock<std::shared_mutex> lock(g_hookMutex);
    g_hook = hook;
    g_hookContext = context;
    g_minLevel.store(hook != nullptr ? static_cast<int>(minLevel) : -1);
}

extern "C" void HiLogSetHook(HiLogHook hook, void *context)
{
    HiLogSetHookAtLevel(hook, context, LOG_LEVEL_MIN);
}
