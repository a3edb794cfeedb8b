/*
 * Reads the scene configuration XML into the tables that the lookups search. LoadConfig parses the
 * document first, then takes the lock, clears the tables and walks the ConfigScenes elements
 * before the Scene elements. Each Scene yields a config id from its scene id and modem mask, and
 * its key message and Msg entries are filed under that id as confirmations or indications. A
 * failure inside a Scene travels up through the bool results and ends the load, whereas trouble in
 * ConfigScenes is only logged.
 */
#include "engine/config_xml_parser.h"

#include <mutex>

#include <tinyxml2.h>

#include "engine/config_string_util.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Kept as spelled: configuration files on devices use this root element.
constexpr const char *ROOT_NODE = "Congfig";
// tinyxml2 compares element and attribute names exactly, case included, so these must match the
// file's spelling.
constexpr const char *CONFIG_SCENES_NODE = "ConfigScenes";
constexpr const char *CONFIG_SCENE_NODE = "ConfigScene";
constexpr const char *SCENE_NODE = "Scene";
constexpr const char *MSG_NODE = "Msg";
constexpr const char *ID_ATTR = "Id";
constexpr const char *SCENE_ID_ATTR = "SceneId";
constexpr const char *MODEM_ID_ATTR = "ModemId";
constexpr const char *KEY_MSG_ATTR = "KeyMsg";
constexpr const char *TYPE_ATTR = "Type";
constexpr const char *MODULE_ID_ATTR = "ModuleId";
constexpr const char *ALARM_ID_ATTR = "AlarmId";
constexpr const char *MSG_TYPE_ATTR = "MsgType";
// Counts the listed parts, not distinct modems: "0,0,1,2" is refused.
constexpr size_t MAX_MODEM_ID_COUNT = 3;
constexpr size_t KEY_MSG_PART_COUNT = 3;
constexpr uint64_t MAX_MODEM_ID = 7; // the mask has 8 bits
} // namespace

bool ConfigXmlParser::LoadConfig(const std::string &configPath)
{
    // Parsing touches no table, so lookups keep running meanwhile.
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLError ret = doc.LoadFile(configPath.c_str());
    if (ret != tinyxml2::XML_SUCCESS || doc.Error()) {
        KIV_LOGE("Parse document failed: %d, errInfo: %s, configPath: %s", static_cast<int>(doc.ErrorID()),
                 doc.ErrorStr(), configPath.c_str());
        return false;
    }
    const tinyxml2::XMLElement *root = doc.FirstChildElement(ROOT_NODE);
    if (root == nullptr) {
        KIV_LOGE("No root element found, configPath: %s", configPath.c_str());
        return false;
    }
    // The failures above return before this point, so an unreadable file or a wrong root element
    // leaves the previous tables in place. The lock is then held until return, because the loading
    // steps insert without locking.
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // A reload (the driver started again) replaces the tables; it must not add a second copy.
    m_cnfInfos.clear();
    m_indInfos.clear();
    m_triggerMsgInfos.clear();
    m_triggerConfigIds.clear();
    m_priorityScenes.clear();
    m_blackListScenes.clear();
    // Runs before the Scene check, so the priority and black-list scenes are filled even when the
    // file has no Scene and the load returns false.
    LoadChildSpecNode(root);
    const tinyxml2::XMLElement *scene = root->FirstChildElement(SCENE_NODE);
    if (scene == nullptr) {
        KIV_LOGE("Can not find %s node in %s", SCENE_NODE, configPath.c_str());
        return false;
    }
    for (; scene != nullptr; scene = scene->NextSiblingElement(SCENE_NODE)) {
        // The first failing Scene ends the load, and the Scenes after it in the file are not read.
        if (!LoadScene(scene)) {
            return false;
        }
    }
    return true;
}

void ConfigXmlParser::LoadChildSpecNode(const tinyxml2::XMLElement *root)
{
    const tinyxml2::XMLElement *configScenes = root->FirstChildElement(CONFIG_SCENES_NODE);
    if (configScenes == nullptr) {
        KIV_LOGW("Can not find %s node", CONFIG_SCENES_NODE);
        return;
    }
    for (; configScenes != nullptr; configScenes = configScenes->NextSiblingElement(CONFIG_SCENES_NODE)) {
        LoadConfigsNode(configScenes);
    }
}

void ConfigXmlParser::LoadConfigsNode(const tinyxml2::XMLElement *configScenes)
{
    // A missing Id reads as 0, which is neither 200 nor 201, so the scenes below it are logged and
    // dropped.
    uint16_t id = StrToU16(GetAttribute(configScenes, ID_ATTR).c_str());
    const tinyxml2::XMLElement *configScene = configScenes->FirstChildElement(CONFIG_SCENE_NODE);
    if (configScene == nullptr) {
        KIV_LOGE("Can not find %s node", CONFIG_SCENE_NODE);
        return;
    }
    for (; configScene != nullptr; configScene = configScene->NextSiblingElement(CONFIG_SCENE_NODE)) {
        std::string sceneIdStr = GetAttribute(configScene, SCENE_ID_ATTR);
        if (sceneIdStr.empty()) {
            KIV_LOGE("Can not find ConfigScene %s", SCENE_ID_ATTR);
            continue;
        }
        uint16_t sceneId = StrToU16(sceneIdStr.c_str());
        if (id == PRIORITY_CONFIG_SCENES_ID) {
            // Only the id is stored, with no check that such a Scene exists; GetConfigMsgKeys
            // resolves it at lookup time.
            m_priorityScenes.insert(sceneId);
        } else if (id == BLACK_LIST_CONFIG_SCENES_ID) {
            m_blackListScenes.insert(sceneId);
        } else {
            KIV_LOGW("invalid ConfigScene: %u, sceneId: %u", id, sceneId);
        }
    }
}

bool ConfigXmlParser::LoadScene(const tinyxml2::XMLElement *scene)
{
    std::string sceneIdStr = GetAttribute(scene, ID_ATTR);
    if (sceneIdStr.empty()) {
        KIV_LOGE("Can not find scene ID in msg filter file");
        return false;
    }
    uint16_t sceneId = StrToU16(sceneIdStr.c_str());
    std::string modemIdStr = GetAttribute(scene, MODEM_ID_ATTR);
    if (modemIdStr.empty()) {
        KIV_LOGE("Can not find modemId ID in msg filter file");
        return false;
    }
    uint8_t modemIdRange = 0;
    if (!GetModemIdRange(modemIdStr, modemIdRange)) {
        KIV_LOGE("Can not GetModemIdRange, modemIdStr: %s", modemIdStr.c_str());
        return false;
    }
    std::string keyMsg = GetAttribute(scene, KEY_MSG_ATTR);
    // Must run before LoadMsgs, which appends to the same indication list, for the key message to
    // come first.
    if (!LoadKeyMsg(scene, keyMsg, sceneId, modemIdRange)) {
        KIV_LOGE("LoadKeyMsg failed, sceneId: %u, modemIdRange: %u", sceneId, modemIdRange);
        return false;
    }
    // With SceneId 12 and ModemId "0,1" the mask is 3 and the config id 0x000C0003. The last
    // argument tells LoadMsgs whether a Scene without Msg is an error.
    return LoadMsgs(scene, MakeConfigId(sceneId, modemIdRange), keyMsg.empty());
}

bool ConfigXmlParser::GetModemIdRange(const std::string &modemIdStr, uint8_t &modemIdRange)
{
    if (modemIdStr.empty()) {
        return false;
    }
    std::vector<std::string> modemIds = ParseParamString(modemIdStr, ',');
    if (modemIds.size() > MAX_MODEM_ID_COUNT) {
        KIV_LOGE("Invalid modem ids, id size: %u", static_cast<unsigned int>(modemIds.size()));
        return false;
    }
    uint8_t range = 0;
    for (const std::string &modemIdText : modemIds) {
        // Read at full width: an id that names no bit of the mask (negative or above 7)
        // selects no modem rather than wrapping around onto a real one.
        uint64_t modemId = StrToU64(modemIdText.c_str());
        if (modemId <= MAX_MODEM_ID) {
            // "0,2" gives 1 | 4 = 5, and "0,1,2" gives 7, the all-modems mask. If no id is in
            // range the mask stays 0 and the call still succeeds, but no lookup by modem id tries
            // mask 0.
            range |= static_cast<uint8_t>(1U << modemId);
        }
    }
    modemIdRange = range;
    return true;
}

bool ConfigXmlParser::LoadKeyMsg(const tinyxml2::XMLElement *scene, const std::string &keyMsg, uint16_t sceneId,
                                 uint8_t modemIdRange)
{
    if (keyMsg.empty()) {
        return true;
    }
    uint32_t configId = MakeConfigId(sceneId, modemIdRange);
    // Registered before the text is checked: the scene counts as triggered even if it fails.
    m_triggerConfigIds.insert(configId);
    uint64_t msgKey = 0;
    ChrInfo chrInfo = {0, 0, 0};
    // The alarm id goes before the message type here, unlike in ChrInfo. Both are uint16_t, so the
    // compiler would not notice a swap.
    if (!GetMsgKey(keyMsg, msgKey, chrInfo.moduleId, chrInfo.almId, chrInfo.msgType)) {
        KIV_LOGE("Can not GetMsgKey, keyMsg: %s", keyMsg.c_str());
        return false;
    }
    // Type 0 marks a confirmation, and a key message has to be an indication because it is filed
    // in the indication table.
    if (chrInfo.msgType == 0) {
        KIV_LOGE("invalid triggerMsgKey: %s", keyMsg.c_str());
        return false;
    }
    // The key message heads the scene's indication list.
    InsertIndInfo(configId, chrInfo);
    std::string typeStr = GetAttribute(scene, TYPE_ATTR);
    if (typeStr.empty()) {
        KIV_LOGE("Can not find scene type in msg filter file");
        return false;
    }
    // The first scene to claim a key keeps it. A later one still has its indication entry and
    // trigger id, but GetTriggerMsgInfo answers with the first. Two key messages that differ only
    // in message type collide here as well, since the key leaves the type out.
    if (m_triggerMsgInfos.find(msgKey) != m_triggerMsgInfos.end()) {
        KIV_LOGW("Duplicate triggerMsgKey, triggerMsgKey: 0x%lx, sceneId: %u, modemIdRange: %u",
                 static_cast<unsigned long>(msgKey), sceneId, modemIdRange);
        return true;
    }
    m_triggerMsgInfos[msgKey] = TriggerMsgInfo{sceneId, modemIdRange, StrToU8(typeStr.c_str())};
    return true;
}

bool ConfigXmlParser::GetMsgKey(const std::string &keyMsg, uint64_t &msgKey, uint32_t &moduleId, uint16_t &almId,
                                uint16_t &msgType)
{
    if (keyMsg.empty()) {
        KIV_LOGE("keyMsg is empty");
        return false;
    }
    // "0x10:5:1" gives module 16, alarm 5, type 1 and key 0x0000001000000005. Empty inner parts
    // count, so "1::3" passes with alarm 0.
    std::vector<std::string> parts = ParseParamString(keyMsg, ':');
    if (parts.size() != KEY_MSG_PART_COUNT) {
        KIV_LOGE("Invalid keyMsg, keyMsg: %s", keyMsg.c_str());
        return false;
    }
    moduleId = StrToU32(parts[0].c_str());
    almId = StrToU16(parts[1].c_str());
    msgType = StrToU16(parts[2].c_str());
    msgKey = MakeTriggerMsgKey(moduleId, almId);
    return true;
}

bool ConfigXmlParser::LoadMsgs(const tinyxml2::XMLElement *scene, uint32_t configId, bool noKeyMsg)
{
    const tinyxml2::XMLElement *msg = scene->FirstChildElement(MSG_NODE);
    if (msg == nullptr) {
        // A scene named by its key message alone needs no Msg.
        if (noKeyMsg) {
            KIV_LOGE("Can not find %s node, configId: 0x%x", MSG_NODE, configId);
            return false;
        }
        return true;
    }
    // Msg entries inserted before a failing one stay in the tables.
    for (; msg != nullptr; msg = msg->NextSiblingElement(MSG_NODE)) {
        if (!LoadMsg(msg, configId)) {
            return false;
        }
    }
    return true;
}

bool ConfigXmlParser::LoadMsg(const tinyxml2::XMLElement *msg, uint32_t configId)
{
    std::string moduleIdStr = GetAttribute(msg, MODULE_ID_ATTR);
    if (moduleIdStr.empty()) {
        // Log text kept letter for letter (log readers match it).
        KIV_LOGE("Can not find modeule ID in msg filter file");
        return false;
    }
    std::string almIdStr = GetAttribute(msg, ALARM_ID_ATTR);
    if (almIdStr.empty()) {
        KIV_LOGE("Can not find alarm ID in msg filter file");
        return false;
    }
    std::string msgTypeStr = GetAttribute(msg, MSG_TYPE_ATTR);
    if (msgTypeStr.empty()) {
        KIV_LOGE("Can not find alarm type in msg filter file");
        return false;
    }
    // The initialisers follow ChrInfo's field order, with the message type ahead of the alarm id,
    // not the order in which the attributes were read.
    ChrInfo chrInfo = {StrToU32(moduleIdStr.c_str()), StrToU16(msgTypeStr.c_str()), StrToU16(almIdStr.c_str())};
    if (chrInfo.msgType != 0) {
        InsertIndInfo(configId, chrInfo);
    } else {
        InsertCnfInfo(configId, chrInfo);
    }
    return true;
}

void ConfigXmlParser::InsertCnfInfo(uint32_t configId, const ChrInfo &chrInfo)
{
    // The list is created on first use and gets a message at once, so a config id found in the
    // table has at least one. Scene elements that repeat an id and mask share one list, and
    // duplicates are kept.
    m_cnfInfos[configId].push_back(chrInfo);
}

void ConfigXmlParser::InsertIndInfo(uint32_t configId, const ChrInfo &chrInfo)
{
    m_indInfos[configId].push_back(chrInfo);
}

std::string ConfigXmlParser::GetAttribute(const tinyxml2::XMLElement *element, const char *name)
{
    const char *value = element->Attribute(name);
    // Attribute gives null for a missing name, which std::string must not be built from. Callers
    // therefore see missing and empty attributes alike.
    return value == nullptr ? std::string() : std::string(value);
}

} // namespace ZeKivService
