#ifndef KIV_UTILS_KIV_LOGGER_H
#define KIV_UTILS_KIV_LOGGER_H

namespace KivLogUtil {

enum KivLogType : unsigned int {
    INFO = 0,
    WARN = 1,
    ERROR = 2,
    DEBUG = 3,
};

// The one logger of the service: "[function:line] text" under tag "kiv_service".
class KivLogger {
public:
    static KivLogger &GetInstance();

    // Whether an entry of this level would reach the log; cheap, so callers can skip costly arguments.
    static bool IsLoggable(KivLogType level);

    void WriteLog(KivLogType level, const char *funcName, unsigned int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));

    KivLogger(const KivLogger &) = delete;
    KivLogger &operator=(const KivLogger &) = delete;

private:
    KivLogger() = default;
};

constexpr unsigned int KIV_LOG_DOMAIN = 0xD002510;
constexpr const char *KIV_LOG_TAG = "kiv_service";

} // namespace KivLogUtil

// Call-site macros: the plain function name and the source line of the call. The arguments are
// evaluated only when the level is logged, so hex dumps and copies cost nothing for a dropped line.
#define KIV_LOG(level, fmt, ...)                                                                          \
    do {                                                                                                   \
        if (KivLogUtil::KivLogger::IsLoggable(KivLogUtil::level)) {                                        \
            KivLogUtil::KivLogger::GetInstance().WriteLog(KivLogUtil::level, __func__, __LINE__, fmt,      \
                                                          ##__VA_ARGS__);                                  \
        }                                                                                                  \
    } while (0)
#define KIV_LOGI(fmt, ...) KIV_LOG(INFO, fmt, ##__VA_ARGS__)
#define KIV_LOGW(fmt, ...) KIV_LOG(WARN, fmt, ##__VA_ARGS__)
#define KIV_LOGE(fmt, ...) KIV_LOG(ERROR, fmt, ##__VA_ARGS__)
#define KIV_LOGD(fmt, ...) KIV_LOG(DEBUG, fmt, ##__VA_ARGS__)

#endif
