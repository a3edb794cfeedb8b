/*
 * Tracks object handles in both directions: local objects given to the peer, held strongly and
 * counted per export, and proxies for the peer's objects, held weakly and counted per import.
 * Export and ImportProxy raise the counts; ReleaseExported lowers the first, and ForgetProxy hands
 * back the whole of the second. One mutex guards it all, and after Close both Export and
 * ImportProxy refuse.
 */
#include "ipc_handle_table.h"

#include "ipc_object_proxy.h"

namespace OHOS {

void IpcHandleTable::SetService(const sptr<IRemoteObject> &service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_service = service;
}

uint32_t IpcHandleTable::Export(const sptr<IRemoteObject> &object)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || object == nullptr) {
        return 0;
    }
    // An object keeps one handle however often it is exported; the count stops a release for
    // earlier exports from dropping one just sent again.
    auto known = m_exportedHandles.find(object.GetRefPtr());
    if (known != m_exportedHandles.end()) {
        m_exported[known->second].count++;
        return known->second;
    }
    uint32_t handle = m_nextHandle++;
    // Once the counter wraps, 0 is skipped because FindExported maps it to the service, and so are
    // handles still in use.
    while (handle == 0 || m_exported.count(handle) != 0) {
        handle = m_nextHandle++;
    }
    m_exported[handle] = Exported {object, 1};
    m_exportedHandles[object.GetRefPtr()] = handle;
    return handle;
}

sptr<IRemoteObject> IpcHandleTable::FindExported(uint32_t handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (handle == 0) {
        return m_service;
    }
    auto it = m_exported.find(handle);
    return it != m_exported.end() ? it->second.object : nullptr;
}

void IpcHandleTable::ReleaseExported(uint32_t handle, uint32_t count)
{
    sptr<IRemoteObject> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_exported.find(handle);
    if (it == m_exported.end()) {
        return;
    }
    // With a count of 3, releasing 2 leaves 1, while releasing 3 or more drops the object.
    if (it->second.count > count) {
        it->second.count -= count;
        return;
    }
    // Dropped after the lock: the object's destructor may come back here.
    dropped = it->second.object;
    m_exportedHandles.erase(dropped.GetRefPtr());
    m_exported.erase(it);
}

sptr<IpcObjectProxy> IpcHandleTable::ImportProxy(uint32_t handle, const ProxyFactory &factory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        return nullptr;
    }
    uint32_t inherited = 0;
    auto it = m_imported.find(handle);
    if (it != m_imported.end()) {
        sptr<IpcObjectProxy> live = it->second.proxy.promote();
        if (live != nullptr) {
            it->second.imports++;
            return live;
        }
        // The old proxy is going away and will find itself replaced: its imports move here.
        inherited = it->second.imports;
    }
    // The factory runs with the mutex held, so it must not call back into this table.
    sptr<IpcObjectProxy> proxy = factory(handle);
    if (proxy == nullptr) {
        return nullptr;
    }
    m_imported[handle] = Imported {proxy, proxy.GetRefPtr(), inherited + 1};
    return proxy;
}

uint32_t IpcHandleTable::ForgetProxy(uint32_t handle, const IpcObjectProxy *proxy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_imported.find(handle);
    // A replaced proxy no longer matches raw and gets 0, since its imports now count for its
    // successor.
    if (it == m_imported.end() || it->second.raw != proxy) {
        return 0;
    }
    uint32_t imports = it->second.imports;
    m_imported.erase(it);
    return imports;
}

std::vector<sptr<IpcObjectProxy>> IpcHandleTable::Close()
{
    // Declared outside the locked block so that the last references go after the mutex is free; a
    // destructor may come back here.
    std::vector<sptr<IpcObjectProxy>> live;
    std::map<uint32_t, Exported> dropped;
    sptr<IRemoteObject> service;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        for (auto &entry : m_imported) {
            sptr<IpcObjectProxy> proxy = entry.second.proxy.promote();
            if (proxy != nullptr) {
                live.push_back(proxy);
            }
        }
        m_imported.clear();
        dropped.swap(m_exported);
        m_exportedHandles.clear();
        service = m_service;
        m_service = nullptr;
    }
    return live;
}

size_t IpcHandleTable::ExportedCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exported.size();
}

} // namespace OHOS
