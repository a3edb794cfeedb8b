/*
 * Keeps two tables behind one process-wide instance: stub constructors by interface name, and weak
 * references to stubs already made, keyed by the address of the implementation. GetOrNewObject
 * looks in the second table and falls back to NewObject, which runs the constructor and records
 * nothing itself. m_mutex guards both tables, while m_createMutex is taken before it and held
 * across a whole lookup and creation.
 */
#include "object_collector.h"

#include <vector>

#include "ipc/ipc_log.h"

namespace OHOS {
namespace HDI {

ObjectCollector &ObjectCollector::GetInstance()
{
    // Never destroyed: stubs may be released by other static destructors at exit.
    static ObjectCollector *instance = new ObjectCollector();
    return *instance;
}

bool ObjectCollector::ConstructorRegister(const std::u16string &interfaceName, const Constructor &constructor)
{
    if (interfaceName.empty() || !constructor) {
        IPC_LOGE("ConstructorRegister: empty interface name or constructor");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace leaves an existing entry untouched, so the first registration wins and a later one
    // for the same name gets false.
    if (!m_constructors.emplace(interfaceName, constructor).second) {
        IPC_LOGE("ConstructorRegister: interface already registered");
        return false;
    }
    return true;
}

void ObjectCollector::ConstructorUnRegister(const std::u16string &interfaceName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_constructors.erase(interfaceName);
}

sptr<IRemoteObject> ObjectCollector::NewObject(const sptr<HdiBase> &interface, const std::u16string &interfaceName)
{
    // Copied out so that the constructor runs without m_mutex held; it may then use the
    // constructor table without a deadlock.
    Constructor constructor;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_constructors.find(interfaceName);
        if (it != m_constructors.end()) {
            constructor = it->second;
        }
    }
    if (!constructor) {
        IPC_LOGE("NewObject: no stub constructor for the interface");
        return nullptr;
    }
    if (interface == nullptr) {
        IPC_LOGE("NewObject: null interface");
        return nullptr;
    }
    return constructor(interface);
}

sptr<IRemoteObject> ObjectCollector::GetOrNewObject(const sptr<HdiBase> &interface,
                                                    const std::u16string &interfaceName)
{
    if (interface == nullptr) {
        IPC_LOGE("GetOrNewObject: null interface");
        return nullptr;
    }
    // Held from lookup to insertion, so two threads asking for the same implementation cannot each
    // build a stub. The mutex is not recursive, so a constructor must not call GetOrNewObject.
    std::lock_guard<std::mutex> creating(m_createMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(interface.GetRefPtr());
        if (it != m_objects.end()) {
            // The map does not keep stubs alive. promote gives null once the last strong reference
            // has gone, and the stale entry is then replaced.
            sptr<IRemoteObject> object = it->second.promote();
            if (object != nullptr) {
                return object;
            }
            m_objects.erase(it);
        }
    }
    sptr<IRemoteObject> object = NewObject(interface, interfaceName);
    if (object != nullptr) {
        // Released after the lock: a last reference may go, and a destructor may come back here.
        std::vector<sptr<IRemoteObject>> live;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entries of stubs that have gone are dropped here, so the map stays as large as the live set.
        for (auto it = m_objects.begin(); it != m_objects.end();) {
            sptr<IRemoteObject> still = it->second.promote();
            if (still == nullptr) {
                it = m_objects.erase(it);
            } else {
                live.push_back(still);
                ++it;
            }
        }
        m_objects[interface.GetRefPtr()] = object;
    }
    return object;
}

bool ObjectCollector::RemoveObject(const sptr<HdiBase> &interface)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drops only the map entry: a stub still referenced elsewhere lives on, and the next
    // GetOrNewObject builds another. A null interface gives false, since null keys are not stored.
    return m_objects.erase(interface.GetRefPtr()) > 0;
}

} // namespace HDI
} // namespace OHOS
