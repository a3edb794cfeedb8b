// The read side of ConfigXmlParser: every lookup shares the tables with the others.
#include <mutex>

#include "engine/config_xml_parser.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

// Answers queries on the loaded scene tables, which are keyed by scene id in the high 16 bits and
// a modem bit mask below it. Each public lookup takes m_mutex shared for its whole run and copies
// its result out, so callers hold nothing that a reload could change. Lookups by modem id try mask
// 7 and then the masks listed here, in order; the ByModem lookups test just the mask they are
// given. The private helpers take no lock and rely on the caller's.
const std::vector<uint8_t> *ConfigXmlParser::GetFallbackRanges(uint8_t modemId)
{
    // Per modem, the masks tried after 7: shared pairs before the modem alone.
    static const std::map<uint8_t, std::vector<uint8_t>> FALLBACK_RANGES = {
        {0, {3, 5, 1}},
        {1, {3, 6, 2}},
        {2, {5, 6, 4}},
    };
    auto it = FALLBACK_RANGES.find(modemId);
    return it == FALLBACK_RANGES.end() ? nullptr : &it->second;
}

// The returned pointer leads into the table itself, so it may be used only while the caller still
// holds m_mutex.
const std::vector<ChrInfo> *ConfigXmlParser::FindInfos(const ChrInfoTable &table, uint32_t configId)
{
    auto it = table.find(configId);
    return it == table.end() ? nullptr : &it->second;
}

bool ConfigXmlParser::IsEmpty() const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // Trigger ids and the priority and black-list scenes do not count: a file that filled just
    // those still reads as empty.
    return m_cnfInfos.empty() && m_indInfos.empty() && m_triggerMsgInfos.empty();
}

bool ConfigXmlParser::GetConfigInfo(uint16_t sceneId, uint8_t modemId, bool isInd,
                                    std::vector<ChrInfo> &chrInfos) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const ChrInfoTable &table = isInd ? m_indInfos : m_cnfInfos;
    // For scene 5 on modem 1 the keys tried are 0x00050007, 0x00050003, 0x00050006 and 0x00050002.
    // The first hit wins; lists under different masks are not merged.
    const std::vector<ChrInfo> *infos = FindInfos(table, MakeConfigId(sceneId, ALL_MODEM_ID_RANGE));
    if (infos != nullptr) {
        chrInfos = *infos;
        return true;
    }
    KIV_LOGD("Not for all modems, sceneId:%u, modemId:%u", sceneId, modemId);
    const std::vector<uint8_t> *ranges = GetFallbackRanges(modemId);
    // Reached only after the mask-7 miss, so a scene configured for all modems is still found for
    // a modem id above 2.
    if (ranges == nullptr) {
        KIV_LOGE("GetConfigInfo failed, modemId:%u is invalid, sceneId:%u", modemId, sceneId);
        return false;
    }
    for (uint8_t range : *ranges) {
        infos = FindInfos(table, MakeConfigId(sceneId, range));
        if (infos != nullptr) {
            chrInfos = *infos;
            return true;
        }
    }
    KIV_LOGD("there is no config, sceneId:%u, modemId:%u, isInd:%d", sceneId, modemId, isInd ? 1 : 0);
    return false;
}

bool ConfigXmlParser::GetConfigInfoByModem(uint16_t sceneId, uint8_t modemIdRange, bool isInd,
                                           std::vector<ChrInfo> &chrInfos) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // No fallback here: a scene loaded under mask 3 is not found by asking for 1 or 7.
    const std::vector<ChrInfo> *infos = FindInfos(isInd ? m_indInfos : m_cnfInfos, MakeConfigId(sceneId, modemIdRange));
    if (infos == nullptr) {
        return false;
    }
    chrInfos = *infos;
    return true;
}

bool ConfigXmlParser::IsTriggerMsg(uint16_t sceneId, uint8_t modemId) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (m_triggerConfigIds.count(MakeConfigId(sceneId, ALL_MODEM_ID_RANGE)) != 0) {
        return true;
    }
    const std::vector<uint8_t> *ranges = GetFallbackRanges(modemId);
    if (ranges == nullptr) {
        return false;
    }
    for (uint8_t range : *ranges) {
        if (m_triggerConfigIds.count(MakeConfigId(sceneId, range)) != 0) {
            return true;
        }
    }
    return false;
}

bool ConfigXmlParser::IsTriggerMsgByModem(uint16_t sceneId, uint8_t modemIdRange) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_triggerConfigIds.count(MakeConfigId(sceneId, modemIdRange)) != 0;
}

bool ConfigXmlParser::GetTriggerMsgInfo(uint64_t msgKey, TriggerMsgInfo &triggerMsgInfo) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_triggerMsgInfos.find(msgKey);
    if (it == m_triggerMsgInfos.end()) {
        return false;
    }
    triggerMsgInfo = it->second;
    return true;
}

bool ConfigXmlParser::IsIndMsg(uint32_t moduleId, uint16_t msgType, uint16_t almId) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const ChrInfo wanted = {moduleId, msgType, almId};
    // The table is keyed by scene, not by message, so the search walks every scene's list. Key
    // messages match too, because LoadKeyMsg files them in the same table.
    for (const auto &entry : m_indInfos) {
        for (const ChrInfo &chrInfo : entry.second) {
            if (chrInfo == wanted) {
                return true;
            }
        }
    }
    return false;
}

void ConfigXmlParser::GetConfigMsgKeys(uint8_t configType, std::vector<ChrInfo> &chrInfos) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const std::set<uint16_t> *scenes = nullptr;
    if (configType == PRIORITY_CONFIG_TYPE) {
        scenes = &m_priorityScenes;
    } else if (configType == BLACK_LIST_CONFIG_TYPE) {
        scenes = &m_blackListScenes;
    } else {
        KIV_LOGE("invalid configType: %u", configType);
        return;
    }
    // The set yields scene ids in ascending order, whatever their order in the file. A message
    // configured in two of the scenes is appended twice.
    for (uint16_t sceneId : *scenes) {
        const std::vector<ChrInfo> *infos = FindInfos(m_indInfos, MakeConfigId(sceneId, ALL_MODEM_ID_RANGE));
        if (infos == nullptr) {
            KIV_LOGD("invalid sceneId: %u", sceneId);
            // A listed scene without mask-7 indications is skipped, and the remaining scenes are
            // still collected.
            continue;
        }
        chrInfos.insert(chrInfos.end(), infos->begin(), infos->end());
    }
}

} // namespace ZeKivService
