#include "clients/kiv_client_ownership.h"

#include <vector>

#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
class ConnectionWatcher : public OHOS::IRemoteObject::DeathRecipient {
public:
    explicit ConnectionWatcher(uint64_t token) : m_token(token) {}
    void OnRemoteDied(const OHOS::wptr<OHOS::IRemoteObject> &object) override
    {
        (void)object;
        KivClientOwnership::GetInstance().DropConnection(m_token);
    }

private:
    uint64_t m_token;
};
} // namespace

KivClientOwnership &KivClientOwnership::GetInstance()
{
    static KivClientOwnership instance;
    return instance;
}

KivClientOwnership::Connection &KivClientOwnership::TouchConnection(uint64_t token)
{
    auto it = m_connections.find(token);
    if (it != m_connections.end()) {
        return it->second;
    }
    Connection &conn = m_connections[token];
    conn.order = m_order.insert(m_order.end(), token);
    return conn;
}

void KivClientOwnership::ForgetId(uint32_t clientId)
{
    auto old = m_owners.find(clientId);
    if (old == m_owners.end()) {
        return;
    }
    auto conn = m_connections.find(old->second);
    if (conn != m_connections.end()) {
        auto &ids = conn->second.ids;
        for (auto it = ids.begin(); it != ids.end(); ++it) {
            if (*it == clientId) {
                ids.erase(it);
                break;
            }
        }
    }
    m_owners.erase(old);
}

void KivClientOwnership::Take(std::unordered_map<uint64_t, Connection>::iterator it, std::vector<Connection> &dropped)
{
    for (uint32_t id : it->second.ids) {
        m_owners.erase(id);
    }
    m_order.erase(it->second.order);
    dropped.push_back(std::move(it->second));
    m_connections.erase(it);
}

void KivClientOwnership::EvictUnwatched(std::vector<Connection> &dropped)
{
    while (m_connections.size() > MAX_CONNECTIONS) {
        auto victim = m_connections.end();
        for (uint64_t token : m_order) {
            auto it = m_connections.find(token);
            if (it != m_connections.end() && it->second.watched == nullptr) {
                victim = it;
                break;
            }
        }
        if (victim == m_connections.end()) {
            victim = m_connections.find(m_order.front());
        }
        KIV_LOGW("HDI - too many client connections, forgetting the ids of connection %llu",
                 static_cast<unsigned long long>(victim->first));
        Take(victim, dropped);
    }
}

void KivClientOwnership::Record(uint64_t token, uint32_t clientId)
{
    std::vector<Connection> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ids wrap after 2^32 calls; a reissued id belongs to its new caller only.
        ForgetId(clientId);
        Connection &conn = TouchConnection(token);
        m_owners[clientId] = token;
        conn.ids.push_back(clientId);
        if (conn.ids.size() > MAX_IDS_PER_CONNECTION) {
            KIV_LOGW("HDI - too many client ids on one connection, forgetting clientId: %u", conn.ids.front());
            m_owners.erase(conn.ids.front());
            conn.ids.pop_front();
        }
        EvictUnwatched(dropped);
    }
    // Released outside the lock: dropping a watched object may run platform code.
}

bool KivClientOwnership::IsOwner(uint64_t token, uint32_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_owners.find(clientId);
    return it != m_owners.end() && it->second == token;
}

void KivClientOwnership::WatchConnection(uint64_t token, const OHOS::sptr<OHOS::IRemoteObject> &remote)
{
    if (remote == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(token);
    if (it == m_connections.end() || it->second.watched != nullptr) {
        return;
    }
    OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> watcher(new (std::nothrow) ConnectionWatcher(token));
    if (watcher == nullptr) {
        KIV_LOGE("HDI - connection watcher is nullptr, token: %llu", static_cast<unsigned long long>(token));
        return;
    }
    if (!remote->AddDeathRecipient(watcher)) {
        KIV_LOGE("HDI - connection watch failed, token: %llu", static_cast<unsigned long long>(token));
        return;
    }
    it->second.watched = remote;
    it->second.watcher = watcher;
}

void KivClientOwnership::DropConnection(uint64_t token)
{
    std::vector<Connection> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(token);
        if (it == m_connections.end()) {
            return;
        }
        Take(it, dropped);
    }
}

size_t KivClientOwnership::IdCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_owners.size();
}

size_t KivClientOwnership::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

void KivClientOwnership::Clear()
{
    std::vector<Connection> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_connections) {
            dropped.push_back(std::move(entry.second));
        }
        m_connections.clear();
        m_owners.clear();
        m_order.clear();
    }
}

} // namespace ZeKivService
