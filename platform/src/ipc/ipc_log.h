/* Log lines of the IPC runtime and object model: "[function:line] text" under tag "kiv_ipc". */
#ifndef KIV_PLATFORM_IPC_LOG_H
#define KIV_PLATFORM_IPC_LOG_H

#include "hilog/log.h"

#define KIV_IPC_LOG(level, fmt, ...) \
    HiLogPrint(LOG_CORE, level, 0xD002512, "kiv_ipc", "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define IPC_LOGE(fmt, ...) KIV_IPC_LOG(LOG_ERROR, fmt, ##__VA_ARGS__)
#define IPC_LOGW(fmt, ...) KIV_IPC_LOG(LOG_WARN, fmt, ##__VA_ARGS__)
#define IPC_LOGI(fmt, ...) KIV_IPC_LOG(LOG_INFO, fmt, ##__VA_ARGS__)
#define IPC_LOGD(fmt, ...) KIV_IPC_LOG(LOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
