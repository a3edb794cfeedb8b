/*
 * The platform log. One call per entry, with type, level, domain and tag.
 * Formats may carry the platform's privacy marks ("%{public}s"); they are accepted and dropped.
 */
#ifndef KIV_PLATFORM_HILOG_LOG_H
#define KIV_PLATFORM_HILOG_LOG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { LOG_TYPE_MIN = 0, LOG_APP = 0, LOG_INIT = 1, LOG_CORE = 3, LOG_KMSG = 4, LOG_TYPE_MAX } LogType;

typedef enum { LOG_LEVEL_MIN = 0, LOG_DEBUG = 3, LOG_INFO = 4, LOG_WARN = 5, LOG_ERROR = 6, LOG_FATAL = 7, LOG_LEVEL_MAX } LogLevel;

int HiLogPrint(LogType type, LogLevel level, unsigned int domain, const char *tag, const char *fmt, ...);

/* One finished entry, as handed to a capture hook. */
typedef struct {
    LogType type;
    LogLevel level;
    unsigned int domain;
    const char *tag;
    const char *text;
} HiLogEntry;

typedef void (*HiLogHook)(const HiLogEntry *entry, void *context);

/*
 * Process-wide capture: while a hook is set every entry goes to it instead of the stderr
 * sink. Pass a null hook to restore the sink.
 */
void HiLogSetHook(HiLogHook hook, void *context);
/* The same, but entries below minLevel are dropped before they are formatted. */
void HiLogSetHookAtLevel(HiLogHook hook, void *context, LogLevel minLevel);

/* Whether an entry at this level would reach the hook or the sink; callers skip formatting otherwise. */
bool HiLogIsLoggable(unsigned int domain, const char *tag, LogLevel level);

#ifdef __cplusplus
}
#endif

#endif
