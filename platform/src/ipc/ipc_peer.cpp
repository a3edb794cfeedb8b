// Giving up a peer from outside the runtime (a client that cannot keep up).
#include "ipc_object_proxy.h"
#include "ipc_runtime.h"

namespace OHOS {

bool IpcGiveUpPeer(const sptr<IRemoteObject> &object)
{
    auto *proxy = dynamic_cast<IpcObjectProxy *>(object.GetRefPtr());
    if (proxy == nullptr) {
        return false;
    }
    proxy->GiveUpPeer();
    return true;
}

} // namespace OHOS
