// The registry as the service status shows it.
#include "clients/kiv_service_manager.h"

namespace ZeKivService {

// Copies plain values under m_mutex, so the caller can use the result without a lock. Ids come out
// ascending, as std::map iterates in key order; an empty registry gives an empty vector.
std::vector<KivClientStatus> KivServiceManager::ClientStatus()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<KivClientStatus> out;
    out.reserve(m_clients.size());
    for (const auto &entry : m_clients) {
        KivClientStatus status;
        status.clientId = entry.first;
        status.funcFilter = entry.second.funcFilter;
        status.dataFormat = entry.second.dataFormat;
        status.pid = entry.second.pid;
        status.remote = entry.second.remoteOwner;
        out.push_back(status);
    }
    return out;
}

} // namespace ZeKivService
