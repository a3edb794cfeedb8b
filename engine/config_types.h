#ifndef KIV_ENGINE_CONFIG_TYPES_H
#define KIV_ENGINE_CONFIG_TYPES_H

#include <cstdint>
#include <string>

#include "system_path.h"

namespace ZeKivService {

// One configured message of a scene (8 bytes, field order as configured).
struct ChrInfo {
    uint32_t moduleId;
    uint16_t msgType; // 0 confirmation, any other value an indication (1 plain, 2 sub-event)
    uint16_t almId;   // alarm id, or sub-event id for a sub-event indication
};
static_assert(sizeof(ChrInfo) == 8, "ChrInfo is 8 bytes");

inline bool operator==(const ChrInfo &a, const ChrInfo &b)
{
    return a.moduleId == b.moduleId && a.msgType == b.msgType && a.almId == b.almId;
}
inline bool operator!=(const ChrInfo &a, const ChrInfo &b)
{
    return !(a == b);
}

// What a key message starts; as one 32-bit word: sceneId bits 0-15, modemIdRange 16-23, sceneType 24-31.
struct TriggerMsgInfo {
    uint16_t sceneId;
    uint8_t modemIdRange;
    uint8_t sceneType;
};
static_assert(sizeof(TriggerMsgInfo) == 4, "TriggerMsgInfo is 4 bytes");

constexpr const char *CHR_CONFIG_FILE_PATH = "/vendor/modem/modem_fw/tool_chrcfg/chr_msg_group.xml";
constexpr uint8_t ALL_MODEM_ID_RANGE = 7;        // modems 0, 1 and 2
constexpr uint16_t PRIORITY_CONFIG_SCENES_ID = 200;
constexpr uint16_t BLACK_LIST_CONFIG_SCENES_ID = 201;
constexpr uint8_t PRIORITY_CONFIG_TYPE = 2;       // GetConfigMsgKeys: priority configuration
constexpr uint8_t BLACK_LIST_CONFIG_TYPE = 3;     // GetConfigMsgKeys: black-list configuration

// The scene configuration file as the service opens it ($KIV_SYSROOT applied).
inline std::string ChrConfigFilePath()
{
    return SystemPath(CHR_CONFIG_FILE_PATH);
}

// One scene for one modem set.
inline uint32_t MakeConfigId(uint16_t sceneId, uint8_t modemIdRange)
{
    return (static_cast<uint32_t>(sceneId) << 16) | modemIdRange;
}

// Key message name in the configuration: the message type is not part of it.
inline uint64_t MakeTriggerMsgKey(uint32_t moduleId, uint16_t almId)
{
    return (static_cast<uint64_t>(moduleId) << 32) | almId;
}

} // namespace ZeKivService

#endif
