/*
 * Bounds-checked memory and formatting calls with C linkage. The memory functions return EOK or an
 * error code, and the codes ending in AND_RESET mean the whole destination was overwritten. Both
 * variadic formatters pass through vsnprintf_s, which gives the text length or -1.
 */
#include "securec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
bool Overlaps(const void *a, const void *b, size_t n)
{
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    // Ranges that only touch do not overlap: starts 100 and 104 with n = 4 give 4 < 4, which is
    // false, while n = 5 gives true.
    return (pa < pb) ? (pb - pa < n) : (pa - pb < n);
}
}

extern "C" int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (dest == nullptr) {
        return KIV_SEC_EINVAL;
    }
    // Must come before the later checks, which overwrite destMax bytes when they fail.
    if (destMax == 0 || destMax > KIV_SEC_MEM_MAX_LEN) {
        return KIV_SEC_ERANGE;
    }
    if (src == nullptr) {
        memset(dest, 0, destMax);
        return KIV_SEC_EINVAL_AND_RESET;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return KIV_SEC_ERANGE_AND_RESET;
    }
    // Has to precede the overlap test, which would see a distance of 0 as an overlap.
    if (count == 0 || dest == src) {
        return EOK;
    }
    if (Overlaps(dest, src, count)) {
        memset(dest, 0, destMax);
        return KIV_SEC_EOVERLAP_AND_RESET;
    }
    memcpy(dest, src, count);
    return EOK;
}

extern "C" int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (dest == nullptr) {
        return KIV_SEC_EINVAL;
    }
    if (destMax == 0 || destMax > KIV_SEC_MEM_MAX_LEN) {
        return KIV_SEC_ERANGE;
    }
    if (count > destMax) {
        // The reset fills with c, not with zero.
        memset(dest, c, destMax);
        return KIV_SEC_ERANGE_AND_RESET;
    }
    memset(dest, c, count);
    return EOK;
}

extern "C" int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
{
    if (dest == nullptr || format == nullptr || destMax == 0 || destMax > KIV_SEC_MEM_MAX_LEN) {
        return -1;
    }
    // One byte is kept for the terminator. With destMax 8 and count 20 the limit is 7; with count
    // 3, a text of four characters fails.
    size_t limit = (count < destMax - 1) ? count : destMax - 1;
    int n = vsnprintf(dest, limit + 1, format, ap);
    if (n < 0 || static_cast<size_t>(n) > limit) {
        // The text did not fit: leave an empty string rather than a truncated one.
        dest[0] = '\0';
        return -1;
    }
    return n;
}

extern "C" int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(dest, destMax, count, format, ap);
    va_end(ap);
    return n;
}

extern "C" int sprintf_s(char *dest, size_t destMax, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(dest, destMax, destMax == 0 ? 0 : destMax - 1, format, ap);
    va_end(ap);
    return n;
}
