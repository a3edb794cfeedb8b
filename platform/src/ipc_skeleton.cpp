/*
 * Tells code which caller the current thread is serving, from a thread-local identity that
 * IpcCallingScope sets and puts back. Outside a scope the caller counts as local, with the
 * process's own pid and uid and token 0.
 */
#include "ipc_skeleton.h"

#include <unistd.h>

namespace OHOS {

namespace {
struct CallingIdentity {
    bool remote = false;
    pid_t pid = 0;
    uid_t uid = 0;
    uint64_t token = 0;
    // Borrowed, not owned: the flag must outlive the scope that set it.
    const std::atomic<bool> *open = nullptr;
};
thread_local CallingIdentity t_calling;
} // namespace

pid_t IPCSkeleton::GetCallingPid()
{
    return t_calling.remote ? t_calling.pid : getpid();
}

uid_t IPCSkeleton::GetCallingUid()
{
    return t_calling.remote ? t_calling.uid : getuid();
}

uint64_t IPCSkeleton::GetCallingTokenID()
{
    return t_calling.remote ? t_calling.token : 0;
}

bool IPCSkeleton::IsLocalCalling()
{
    return !t_calling.remote;
}

bool IPCSkeleton::IsCallingConnectionOpen()
{
    return !t_calling.remote || t_calling.open == nullptr || t_calling.open->load();
}

IpcCallingScope::IpcCallingScope(pid_t pid, uid_t uid, uint64_t token, const std::atomic<bool> *open)
    : m_prevRemote(t_calling.remote), m_prevPid(t_calling.pid), m_prevUid(t_calling.uid),
      m_prevToken(t_calling.token), m_prevOpen(t_calling.open)
{
    t_calling = {true, pid, uid, token, open};
}

IpcCallingScope::~IpcCallingScope()
{
    // Restoring the saved values, not the defaults, lets scopes nest on one thread.
    t_calling = {m_prevRemote, m_prevPid, m_prevUid, m_prevToken, m_prevOpen};
}

} // namespace OHOS
