/*
 * Bounds-checked memory and formatting routines. Each takes the size of its
 * destination and fails instead of overflowing or truncating.
 */
#ifndef KIV_PLATFORM_SECUREC_H
#define KIV_PLATFORM_SECUREC_H

#include <stdarg.h>
#include <stddef.h>

#ifndef EOK
#define EOK 0
#endif

/* Error codes of memcpy_s / memset_s; the "_AND_RESET" forms mean the destination was cleared. */
#define KIV_SEC_EINVAL 22
#define KIV_SEC_ERANGE 34
#define KIV_SEC_EINVAL_AND_RESET (128 | KIV_SEC_EINVAL)
#define KIV_SEC_ERANGE_AND_RESET (128 | KIV_SEC_ERANGE)
#define KIV_SEC_EOVERLAP_AND_RESET (128 | 54)

/* Largest destination accepted; larger sizes are taken for negative lengths cast to size_t. */
#define KIV_SEC_MEM_MAX_LEN ((size_t)0x7fffffffUL)

#ifdef __cplusplus
extern "C" {
#endif

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);
int sprintf_s(char *dest, size_t destMax, const char *format, ...) __attribute__((format(printf, 3, 4)));
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

#ifdef __cplusplus
}
#endif

#endif
