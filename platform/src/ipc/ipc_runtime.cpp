#include "ipc_runtime.h"

#include <cstdlib>

#include "ipc_log.h"

namespace OHOS {

class IpcServerImpl {};

IpcServer::IpcServer() = default;
IpcServer::~IpcServer() = default;

bool IpcServer::Start(const std::string &socketPath, IpcDispatchFunc dispatch)
{
    (void)dispatch;
    IPC_LOGE("IPC server not available: %s", socketPath.c_str());
    return false;
}

void IpcServer::Stop() {}

bool IpcServer::IsRunning() const
{
    return false;
}

sptr<IRemoteObject> IpcClient::Connect(const std::string &socketPath)
{
    IPC_LOGE("IPC client not available: %s", socketPath.c_str());
    return nullptr;
}

std::string DefaultServiceSocketPath()
{
    const char *socket = getenv("KIV_SERVICE_SOCKET");
    if (socket != nullptr && socket[0] != '\0') {
        return socket;
    }
    const char *runtimeDir = getenv("XDG_RUNTIME_DIR");
    std::string base = (runtimeDir != nullptr && runtimeDir[0] != '\0') ? runtimeDir : "/run";
    return base + "/kiv/kiv_interface.sock";
}

void IpcShutdown() {}

} // namespace OHOS
