#ifndef KIV_CLIENTS_KIV_CLIENT_OWNERSHIP_H
#define KIV_CLIENTS_KIV_CLIENT_OWNERSHIP_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "iremote_object.h"
#include "refbase.h"

namespace ZeKivService {

// Which calling connection obtained which client id, so that one client cannot act under
// another's id. A registered id stays owned until it is unregistered or its connection closes;
// ids obtained and never registered are bounded per connection (oldest forgotten first). A
// connection's records go when it closes (the IPC runtime's closed notice), and the
// registrations it still owned are handed back to be removed.
class KivClientOwnership {
public:
    static constexpr size_t MAX_IDS_PER_CONNECTION = 64;
    // A registration still owned by a closed connection, with the recipient of its entry.
    using Registration = std::pair<uint32_t, OHOS::sptr<OHOS::IRemoteObject::DeathRecipient>>;

    static KivClientOwnership &GetInstance();

    // The calling connection obtained clientId; nothing is kept for a connection already closed.
    void Record(uint64_t token, uint32_t clientId);
    bool IsOwner(uint64_t token, uint32_t clientId) const;
    // False when the calling connection has closed meanwhile (or does not own the id): the caller
    // then removes the entry itself, since the closed notice may have gone by already.
    bool MarkRegistered(uint64_t token, uint32_t clientId,
                        const OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> &recipient);
    // The id is owned again as one obtained and not registered.
    void MarkUnregistered(uint64_t token, uint32_t clientId);
    // Forgets the connection; returns the registrations it still owned.
    std::vector<Registration> DropConnection(uint64_t token);
    size_t IdCount() const;
    size_t RegisteredCount() const;
    size_t ConnectionCount() const;
    void Clear();

    KivClientOwnership(const KivClientOwnership &) = delete;
    KivClientOwnership &operator=(const KivClientOwnership &) = delete;

private:
    struct Connection {
        std::deque<uint32_t> obtained; // oldest first
        std::map<uint32_t, OHOS::sptr<OHOS::IRemoteObject::DeathRecipient>> registered;
    };

    KivClientOwnership() = default;
    ~KivClientOwnership() = default;

    void ForgetId(uint32_t clientId);
    void AddObtained(Connection &conn, uint32_t clientId);

    mutable std::mutex m_mutex;
    std::map<uint32_t, uint64_t> m_owners;
    std::unordered_map<uint64_t, Connection> m_connections;
};

} // namespace ZeKivService

#endif
