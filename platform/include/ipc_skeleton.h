/*
 * Who is calling: while a remote request is served these answer the peer's pid and uid (from the
 * connection's peer credentials) and the connection's token; elsewhere the own pid and uid, token 0.
 */
#ifndef KIV_PLATFORM_IPC_SKELETON_H
#define KIV_PLATFORM_IPC_SKELETON_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace OHOS {

class IPCSkeleton {
public:
    static pid_t GetCallingPid();
    static uid_t GetCallingUid();
    static uint64_t GetCallingTokenID();
    // True when no remote request is being served on this thread.
    static bool IsLocalCalling();
    // False once the connection of the request being served has closed (its closed listener runs
    // after that); true for local calls and for scopes not tied to a connection.
    static bool IsCallingConnectionOpen();
};

// Sets the calling identity of this thread for the lifetime of the scope (IPC runtime).
class IpcCallingScope {
public:
    // open, when given, is the connection's state as IsCallingConnectionOpen answers it.
    IpcCallingScope(pid_t pid, uid_t uid, uint64_t token, const std::atomic<bool> *open = nullptr);
    ~IpcCallingScope();
    IpcCallingScope(const IpcCallingScope &) = delete;
    IpcCallingScope &operator=(const IpcCallingScope &) = delete;

private:
    bool m_prevRemote;
    pid_t m_prevPid;
    uid_t m_prevUid;
    uint64_t m_prevToken;
    const std::atomic<bool> *m_prevOpen;
};

} // namespace OHOS

#endif
