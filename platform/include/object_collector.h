/*
 * Maps HDI interface implementations to their IPC stubs: interface glue registers a stub
 * constructor per descriptor; GetOrNewObject hands out one stub per implementation object.
 */
#ifndef KIV_PLATFORM_OBJECT_COLLECTOR_H
#define KIV_PLATFORM_OBJECT_COLLECTOR_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "hdi_base.h"
#include "iremote_object.h"

namespace OHOS {
namespace HDI {

class ObjectCollector {
public:
    using Constructor = std::function<sptr<IRemoteObject>(const sptr<HdiBase> &interface)>;

    static ObjectCollector &GetInstance();

    // False when the name is empty, the constructor is empty or the name is taken.
    bool ConstructorRegister(const std::u16string &interfaceName, const Constructor &constructor);
    void ConstructorUnRegister(const std::u16string &interfaceName);
    // A new stub for interface; null when no constructor is registered for the name.
    sptr<IRemoteObject> NewObject(const sptr<HdiBase> &interface, const std::u16string &interfaceName);
    // The live stub made earlier for this implementation, or a new one.
    sptr<IRemoteObject> GetOrNewObject(const sptr<HdiBase> &interface, const std::u16string &interfaceName);
    bool RemoveObject(const sptr<HdiBase> &interface);

    ObjectCollector(const ObjectCollector &) = delete;
    ObjectCollector &operator=(const ObjectCollector &) = delete;

private:
    ObjectCollector() = default;
    ~ObjectCollector() = default;

    // Held across a stub's construction so that one implementation never gets two stubs.
    std::mutex m_createMutex;
    std::mutex m_mutex;
    std::map<std::u16string, Constructor> m_constructors;
    std::map<HdiBase *, wptr<IRemoteObject>> m_objects;
};

} // namespace HDI
} // namespace OHOS

#endif
