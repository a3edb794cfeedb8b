/* Log lines of the interface glue: "[function:line] text" under tag "kiv_hdi". */
#ifndef KIV_STUB_KIV_STUB_LOG_H
#define KIV_STUB_KIV_STUB_LOG_H

#include "hilog/log.h"

#define KIV_STUB_LOG(level, fmt, ...) \
    HiLogPrint(LOG_CORE, level, 0xD002511, "kiv_hdi", "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KIV_STUB_LOGE(fmt, ...) KIV_STUB_LOG(LOG_ERROR, fmt, ##__VA_ARGS__)
#define KIV_STUB_LOGI(fmt, ...) KIV_STUB_LOG(LOG_INFO, fmt, ##__VA_ARGS__)
#define KIV_STUB_LOGD(fmt, ...) KIV_STUB_LOG(LOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
