#ifndef KIV_CLIENTS_KIV_CLIENT_OWNERSHIP_H
#define KIV_CLIENTS_KIV_CLIENT_OWNERSHIP_H

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "iremote_object.h"
#include "refbase.h"

namespace ZeKivService {

// Which calling connection obtained which client id, so that one client cannot act under
// another's id. A connection's records go when a remote object of that connection dies (the
// callback it registered is watched); connections never watched are dropped oldest first once
// too many are known, and each connection keeps a bounded number of ids.
class KivClientOwnership {
public:
    static constexpr size_t MAX_IDS_PER_CONNECTION = 64;
    static constexpr size_t MAX_CONNECTIONS = 256;

    static KivClientOwnership &GetInstance();

    void Record(uint64_t token, uint32_t clientId);
    bool IsOwner(uint64_t token, uint32_t clientId) const;
    // Drops the connection's records when remote (an object of that connection) dies.
    void WatchConnection(uint64_t token, const OHOS::sptr<OHOS::IRemoteObject> &remote);
    void DropConnection(uint64_t token);
    size_t IdCount() const;
    size_t ConnectionCount() const;
    void Clear();

    KivClientOwnership(const KivClientOwnership &) = delete;
    KivClientOwnership &operator=(const KivClientOwnership &) = delete;

private:
    struct Connection {
        std::deque<uint32_t> ids; // oldest first
        OHOS::sptr<OHOS::IRemoteObject> watched;
        OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> watcher;
        std::list<uint64_t>::iterator order;
    };

    KivClientOwnership() = default;
    ~KivClientOwnership() = default;

    Connection &TouchConnection(uint64_t token);
    void ForgetId(uint32_t clientId);
    void EvictUnwatched(std::vector<Connection> &dropped);
    void Take(std::unordered_map<uint64_t, Connection>::iterator it, std::vector<Connection> &dropped);

    mutable std::mutex m_mutex;
    std::map<uint32_t, uint64_t> m_owners;
    std::unordered_map<uint64_t, Connection> m_connections;
    std::list<uint64_t> m_order; // connections, oldest first
};

} // namespace ZeKivService

#endif
