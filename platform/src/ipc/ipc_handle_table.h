/*
 * State: the handles of one connection. Local objects sent to the peer are kept alive here
 * (counted per send) until the peer gives them back; the peer's objects are reached through one
 * proxy per handle.
 */
#ifndef KIV_PLATFORM_IPC_HANDLE_TABLE_H
#define KIV_PLATFORM_IPC_HANDLE_TABLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "iremote_object.h"

namespace OHOS {

class IpcObjectProxy;

class IpcHandleTable {
public:
    // The object behind handle 0 (the published service); none on a client connection.
    void SetService(const sptr<IRemoteObject> &service);
    // The handle the peer will know object by; counts one more reference held by the peer.
    // 0 when the table is closed.
    uint32_t Export(const sptr<IRemoteObject> &object);
    // Null for a handle this side never exported.
    sptr<IRemoteObject> FindExported(uint32_t handle);
    void ReleaseExported(uint32_t handle, uint32_t count);

    using ProxyFactory = std::function<sptr<IpcObjectProxy>(uint32_t handle)>;
    // The live proxy for the peer's handle, or a new one; counts one import.
    sptr<IpcObjectProxy> ImportProxy(uint32_t handle, const ProxyFactory &factory);
    // A proxy went away; answers the imports it held (to give back to the peer).
    uint32_t ForgetProxy(uint32_t handle, const IpcObjectProxy *proxy);

    // Connection gone: the live proxies (to notify) and every exported object dropped.
    std::vector<sptr<IpcObjectProxy>> Close();
    size_t ExportedCount();

private:
    struct Exported {
        sptr<IRemoteObject> object;
        uint64_t count = 0;
    };
    struct Imported {
        wptr<IpcObjectProxy> proxy;
        const IpcObjectProxy *raw = nullptr;
        uint32_t imports = 0;
    };

    std::mutex m_mutex;
    bool m_closed = false;
    sptr<IRemoteObject> m_service;
    std::map<uint32_t, Exported> m_exported;
    std::map<const IRemoteObject *, uint32_t> m_exportedHandles;
    uint32_t m_nextHandle = 1;
    std::map<uint32_t, Imported> m_imported;
};

} // namespace OHOS

#endif
