// Time base: the kernel's slice counter beside the wall clock.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "engine/kiv_server.h"
#include "system_path.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t SLICE_TEXT_MAX = 128;
constexpr uint64_t HEX_BASE = 16;
constexpr uint64_t DECIMAL_DIGITS = 10;

// Writes digit only on success. Letters of either case count from ten: 'c' is 2 past 'a', so it
// gives 12.
bool HexDigit(char c, uint64_t &digit)
{
    if (c >= '0' && c <= '9') {
        digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint64_t>(c - 'a') + DECIMAL_DIGITS;
    } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint64_t>(c - 'A') + DECIMAL_DIGITS;
    } else {
        return false;
    }
    return true;
}
} // namespace

// Hexadecimal without prefix; the conversion ends at the first other character (a line feed, say).
uint64_t KivServer::StrToUll(const char *text, uint32_t maxLen)
{
    if (text == nullptr) {
        return 0;
    }
    // Text without a leading hex digit also yields 0, so callers cannot tell it from a real zero.
    uint64_t value = 0;
    for (uint32_t i = 0; i < maxLen && text[i] != '\0'; ++i) {
        uint64_t digit = 0;
        if (!HexDigit(text[i], digit)) {
            break;
        }
        // For "1f" and a line feed: 1, then 1 * 16 + 15 = 31, then the loop ends. Past 16
        // significant digits the highest bits are lost.
        value = value * HEX_BASE + digit;
    }
    return value;
}

// If the counter cannot be opened or read, m_sliceTime keeps its previous value while the wall
// clock is still updated.
void KivServer::UpdateSystemBaseTime()
{
    std::string path = SystemPath(SLICE_COUNTER_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KIV_LOGE("open /proc/getslice failed, errno:%d", errno);
    } else {
        // The extra byte stays zero even after a full 128-byte read, so the text is always
        // terminated.
        char text[SLICE_TEXT_MAX + 1] = {0};
        ssize_t got = read(fd, text, SLICE_TEXT_MAX);
        if (got < 1) {
            KIV_LOGE("read /proc/getslice failed, errno:%d", errno);
        } else {
            m_sliceTime.store(StrToUll(text, SLICE_TEXT_MAX));
        }
        (void)close(fd);
    }
    struct timeval tv {};
    (void)gettimeofday(&tv, nullptr);
    // Microseconds are cut, not rounded: 5 s and 250999 us give 5250 ms.
    uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    m_systemTime.store(ms);
    KIV_LOGI("systemTime: %lld, sliceTime: %lld", static_cast<long long>(ms),
             static_cast<long long>(m_sliceTime.load()));
}

} // namespace ZeKivService
