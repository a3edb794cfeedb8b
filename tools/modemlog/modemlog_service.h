// The five entry points of libmodemlog_shared.z.so, the modem-log library on Linux.
#ifndef KIV_TOOLS_MODEMLOG_MODEMLOG_SERVICE_H
#define KIV_TOOLS_MODEMLOG_MODEMLOG_SERVICE_H

#include <cstdint>

#ifdef MODEMLOG_WITHOUT_STOP
#define MODEMLOG_STOP_EXPORT __attribute__((visibility("hidden")))
#else
#define MODEMLOG_STOP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
typedef void (*ModemlogMsgCallback)(const uint8_t *msg, uint32_t len);
typedef void (*ModemlogDiedCallback)();

__attribute__((visibility("default"))) bool ModemlogInitService(uint32_t mode, ModemlogMsgCallback ctrlCb,
                                                                ModemlogMsgCallback dataCb, ModemlogDiedCallback diedCb);
__attribute__((visibility("default"))) void ModemlogUninitService();
__attribute__((visibility("default"))) bool ModemlogStart();
MODEMLOG_STOP_EXPORT void ModemlogStop();
__attribute__((visibility("default"))) int32_t ModemlogSendMsg(const uint8_t *msg, uint32_t len);
}

// Commands the library knows (the 8-byte head: 4 bytes any, id, data length; then the data).
constexpr uint16_t MODEMLOG_CMD_SWITCH = 60;    // handled by the service's bridge
constexpr uint16_t MODEMLOG_CMD_STATUS = 61;    // answered with 106 and the current status
constexpr uint16_t MODEMLOG_CMD_ECHO = 62;      // answered with 62 and the same data
constexpr uint16_t MODEMLOG_CMD_LEVEL = 63;     // data word: the log level; answered with 63 and it
constexpr uint16_t MODEMLOG_CMD_FAIL = 64;      // the worker ends as if it had crashed
constexpr uint16_t MODEMLOG_MSG_STATUS_ID = 106;

#endif
