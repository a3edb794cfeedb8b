/*
 * Formats each log entry in a stack buffer and hands it to HiLog as one string. The logging macros
 * ask IsLoggable first and WriteLog asks again, so direct calls are filtered too. The logger has
 * no fields, so threads share only the instance.
 */
#include "utils/kiv_logger.h"

#include <new>

#include <cstdarg>

#include "hilog/log.h"
#include "securec.h"

namespace KivLogUtil {
namespace {
constexpr int LOG_BUF_SIZE = 1024;
constexpr int LOG_MAX_CHARS = LOG_BUF_SIZE - 1;

LogLevel MapLevel(KivLogType level)
{
    switch (level) {
        case INFO: return LOG_INFO;
        case WARN: return LOG_WARN;
        case ERROR: return LOG_ERROR;
        case DEBUG: return LOG_DEBUG;
        // A value outside the enum counts as debug.
        default: return LOG_DEBUG;
    }
}
} // namespace

KivLogger &KivLogger::GetInstance()
{
    // Never destroyed: at process exit threads of the service may still be using it.
    alignas(KivLogger) static unsigned char storage[sizeof(KivLogger)];
    // The initialiser runs once, even when several threads make the first call together.
    static KivLogger *instance = new (storage) KivLogger();
    return *instance;
}

bool KivLogger::IsLoggable(KivLogType level)
{
    return HiLogIsLoggable(KIV_LOG_DOMAIN, KIV_LOG_TAG, MapLevel(level));
}

void KivLogger::WriteLog(KivLogType level, const char *funcName, unsigned int line, const char *format, ...)
{
    // Nothing is formatted for an entry the platform would drop anyway.
    if (format == nullptr || !HiLogIsLoggable(KIV_LOG_DOMAIN, KIV_LOG_TAG, MapLevel(level))) {
        return;
    }
    char buf[LOG_BUF_SIZE];
    (void)memset_s(buf, sizeof(buf), 0, sizeof(buf));
    int prefixLen = snprintf_s(buf, LOG_BUF_SIZE, LOG_MAX_CHARS, "[%s:%u] ", funcName, line);
    if (prefixLen < 0) {
        HiLogPrint(LOG_CORE, LOG_ERROR, KIV_LOG_DOMAIN, KIV_LOG_TAG, "WriteLog snprintf_s failed: %d", prefixLen);
        return;
    }
    va_list ap;
    va_start(ap, format);
    // The text follows the prefix: after "[Foo:12] ", 9 characters, 1014 remain plus the
    // terminator. A negative result drops the entry and logs the code instead.
    int textLen = vsnprintf_s(buf + prefixLen, LOG_BUF_SIZE - prefixLen, LOG_MAX_CHARS - prefixLen, format, ap);
    va_end(ap);
    if (textLen < 0) {
        HiLogPrint(LOG_CORE, LOG_ERROR, KIV_LOG_DOMAIN, KIV_LOG_TAG, "WriteLog vsnprintf_s failed: %d", textLen);
        return;
    }
    // Passed as an argument, so a percent sign in the text is not read as a format.
    HiLogPrint(LOG_CORE, MapLevel(level), KIV_LOG_DOMAIN, KIV_LOG_TAG, "%{public}s", buf);
}

} // namespace KivLogUtil
