/*
 * Keeps two views of client id ownership in step under one mutex: a map from id to connection
 * token for quick checks, and for each connection the ids merely obtained and those registered
 * with a death recipient. An id enters as obtained, moves to the registered set and back as the
 * client registers and unregisters, and leaves when it is reissued, pushed out by the cap, or its
 * connection is dropped. While it is owned, it sits in exactly one of its connection's two sets.
 */
#include "clients/kiv_client_ownership.h"

#include <algorithm>

#include "ipc_skeleton.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

KivClientOwnership &KivClientOwnership::GetInstance()
{
    static KivClientOwnership instance;
    return instance;
}

// Expects m_mutex held. The connection's own record stays, even when this leaves it empty, until
// the connection is dropped or everything is cleared.
void KivClientOwnership::ForgetId(uint32_t clientId)
{
    auto old = m_owners.find(clientId);
    if (old == m_owners.end()) {
        return;
    }
    auto conn = m_connections.find(old->second);
    if (conn != m_connections.end()) {
        auto &ids = conn->second.obtained;
        ids.erase(std::remove(ids.begin(), ids.end(), clientId), ids.end());
        conn->second.registered.erase(clientId);
    }
    m_owners.erase(old);
}

// Expects m_mutex held. The id joins as the newest; with 64 already there, the 65th pushes out the
// oldest, which then fails IsOwner.
void KivClientOwnership::AddObtained(Connection &conn, uint32_t clientId)
{
    conn.obtained.push_back(clientId);
    if (conn.obtained.size() > MAX_IDS_PER_CONNECTION) {
        KIV_LOGW("HDI - too many client ids on one connection, forgetting clientId: %u", conn.obtained.front());
        m_owners.erase(conn.obtained.front());
        conn.obtained.pop_front();
    }
}

void KivClientOwnership::Record(uint64_t token, uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids wrap after 2^32 calls; a reissued id belongs to its new caller only.
    ForgetId(clientId);
    // Checked under the lock: the closed notice takes it too, so it either sees this record or
    // comes after a refusal here.
    if (!OHOS::IPCSkeleton::IsCallingConnectionOpen()) {
        KIV_LOGW("HDI - connection %llu already closed, clientId %u not recorded",
                 static_cast<unsigned long long>(token), clientId);
        return;
    }
    m_owners[clientId] = token;
    AddObtained(m_connections[token], clientId);
}

// An id without an owner gives false, just like one held by a different token.
bool KivClientOwnership::IsOwner(uint64_t token, uint32_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_owners.find(clientId);
    return it != m_owners.end() && it->second == token;
}

bool KivClientOwnership::MarkRegistered(uint64_t token, uint32_t clientId,
                                        const OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> &recipient)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto owner = m_owners.find(clientId);
    auto conn = m_connections.find(token);
    // Since Record the id may have been pushed out by the cap or reissued to another connection,
    // so ownership is checked again here. A refusal leaves both maps unchanged.
    if (owner == m_owners.end() || owner->second != token || conn == m_connections.end() ||
        !OHOS::IPCSkeleton::IsCallingConnectionOpen()) {
        KIV_LOGE("HDI - connection %llu of clientId %u closed while it registered",
                 static_cast<unsigned long long>(token), clientId);
        return false;
    }
    // Leaving obtained puts the id out of the cap's reach. If it is already registered, the erase
    // finds nothing and just the recipient is replaced.
    auto &ids = conn->second.obtained;
    ids.erase(std::remove(ids.begin(), ids.end(), clientId), ids.end());
    conn->second.registered[clientId] = recipient;
    return true;
}

void KivClientOwnership::MarkUnregistered(uint64_t token, uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto conn = m_connections.find(token);
    // An id that is not registered stops here, so a repeated call cannot enter it in obtained
    // twice.
    if (conn == m_connections.end() || conn->second.registered.erase(clientId) == 0) {
        return;
    }
    AddObtained(conn->second, clientId);
}

std::vector<KivClientOwnership::Registration> KivClientOwnership::DropConnection(uint64_t token)
{
    std::vector<Registration> registrations;
    Connection dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(token);
        if (it == m_connections.end()) {
            return registrations;
        }
        for (uint32_t id : it->second.obtained) {
            m_owners.erase(id);
        }
        // Just these are handed back: with ids 5 and 6 obtained and 7 registered, all three lose
        // their owner but the result holds 7 alone.
        for (const auto &entry : it->second.registered) {
            m_owners.erase(entry.first);
            registrations.emplace_back(entry.first, entry.second);
        }
        dropped = std::move(it->second);
        m_connections.erase(it);
    }
    // The recipients are released outside the lock: that may run platform code.
    return registrations;
}

size_t KivClientOwnership::IdCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts obtained and registered ids together, since both have an entry in m_owners.
    return m_owners.size();
}

size_t KivClientOwnership::RegisteredCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const auto &entry : m_connections) {
        count += entry.second.registered.size();
    }
    return count;
}

size_t KivClientOwnership::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

void KivClientOwnership::Clear()
{
    // Declared outside the locked block, so the recipients are released after the unlock; unlike
    // DropConnection, nothing is returned to the caller.
    std::unordered_map<uint64_t, Connection> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_connections);
        m_owners.clear();
    }
}

} // namespace ZeKivService
