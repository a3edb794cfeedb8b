// What the service status reads of the engine: its threads, the CHR switch, the configuration.
#include <set>
#include <shared_mutex>

#include "engine/kiv_server.h"

namespace ZeKivService {

KivServer::ThreadState KivServer::GetThreadState()
{
    ThreadState state;
    // The AMC thread comes and goes with its subscribers, under this lock.
    std::lock_guard<std::mutex> lock(m_amcMutex);
    state.msgRpt = m_msgRptThread != nullptr && m_msgRptThread->IsRunning();
    state.timeout = m_timeoutThread != nullptr && m_timeoutThread->IsRunning();
    state.amcRpt = m_amcMsgRptThread != nullptr && m_amcMsgRptThread->IsRunning();
    return state;
}

bool KivServer::IsChrSwitchWantedOn()
{
    std::lock_guard<std::mutex> lock(m_switchMutex);
    return m_switchWantedOn;
}

size_t ConfigXmlParser::SceneCount() const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    std::set<uint32_t> scenes;
    constexpr int SCENE_SHIFT = 16; // a configuration id is the scene id above the modem set
    for (const auto &entry : m_cnfInfos) {
        scenes.insert(entry.first >> SCENE_SHIFT);
    }
    for (const auto &entry : m_indInfos) {
        scenes.insert(entry.first >> SCENE_SHIFT);
    }
    for (uint32_t configId : m_triggerConfigIds) {
        scenes.insert(configId >> SCENE_SHIFT);
    }
    return scenes.size();
}

} // namespace ZeKivService
