#ifndef KIV_ENGINE_CONFIG_XML_PARSER_H
#define KIV_ENGINE_CONFIG_XML_PARSER_H

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/config_types.h"

namespace tinyxml2 {
class XMLElement;
}

namespace ZeKivService {

// The scene configuration (chr_msg_group.xml) and its lookups. A load takes the tables
// exclusively and lookups share them, so a lookup sees the tables before or after a load,
// never half filled. Tables are only ever added to.
class ConfigXmlParser {
public:
    ConfigXmlParser() = default;
    ~ConfigXmlParser() = default;
    ConfigXmlParser(const ConfigXmlParser &) = delete;
    ConfigXmlParser &operator=(const ConfigXmlParser &) = delete;

    // True when the document was read and every Scene loaded; what loaded before a
    // failing Scene stays loaded.
    bool LoadConfig(const std::string &configPath);

    bool IsEmpty() const;
    // Scenes with at least one message loaded.
    size_t SceneCount() const;
    // Mask 7 first, then the modem's fallback masks; chrInfos untouched on false.
    bool GetConfigInfo(uint16_t sceneId, uint8_t modemId, bool isInd, std::vector<ChrInfo> &chrInfos) const;
    bool GetConfigInfoByModem(uint16_t sceneId, uint8_t modemIdRange, bool isInd,
                              std::vector<ChrInfo> &chrInfos) const;
    bool IsTriggerMsg(uint16_t sceneId, uint8_t modemId) const;
    bool IsTriggerMsgByModem(uint16_t sceneId, uint8_t modemIdRange) const;
    bool GetTriggerMsgInfo(uint64_t msgKey, TriggerMsgInfo &triggerMsgInfo) const;
    bool IsIndMsg(uint32_t moduleId, uint16_t msgType, uint16_t almId) const;
    // Appends the mask-7 indications of the priority (2) or black-list (3) scenes.
    void GetConfigMsgKeys(uint8_t configType, std::vector<ChrInfo> &chrInfos) const;

    // Text parsers of the loader; they touch no table.
    static bool GetModemIdRange(const std::string &modemIdStr, uint8_t &modemIdRange);
    static bool GetMsgKey(const std::string &keyMsg, uint64_t &msgKey, uint32_t &moduleId, uint16_t &almId,
                          uint16_t &msgType);

private:
    using ChrInfoTable = std::map<uint32_t, std::vector<ChrInfo>>;

    // Loading steps: called with m_mutex held exclusively.
    void LoadChildSpecNode(const tinyxml2::XMLElement *root);
    void LoadConfigsNode(const tinyxml2::XMLElement *configScenes);
    bool LoadScene(const tinyxml2::XMLElement *scene);
    bool LoadKeyMsg(const tinyxml2::XMLElement *scene, const std::string &keyMsg, uint16_t sceneId,
                    uint8_t modemIdRange);
    bool LoadMsgs(const tinyxml2::XMLElement *scene, uint32_t configId, bool noKeyMsg);
    bool LoadMsg(const tinyxml2::XMLElement *msg, uint32_t configId);
    void InsertCnfInfo(uint32_t configId, const ChrInfo &chrInfo);
    void InsertIndInfo(uint32_t configId, const ChrInfo &chrInfo);
    static std::string GetAttribute(const tinyxml2::XMLElement *element, const char *name);

    // Lookup helpers: called with m_mutex held (shared or exclusive).
    static const std::vector<uint8_t> *GetFallbackRanges(uint8_t modemId);
    static const std::vector<ChrInfo> *FindInfos(const ChrInfoTable &table, uint32_t configId);

    mutable std::shared_mutex m_mutex;
    ChrInfoTable m_cnfInfos;
    ChrInfoTable m_indInfos;
    std::map<uint64_t, TriggerMsgInfo> m_triggerMsgInfos;
    std::set<uint32_t> m_triggerConfigIds;
    std::set<uint16_t> m_priorityScenes;
    std::set<uint16_t> m_blackListScenes;
};

} // namespace ZeKivService

#endif
