/* Base of the HDI proxies: an interface whose calls go to a remote object. */
#ifndef KIV_PLATFORM_IPROXY_BROKER_H
#define KIV_PLATFORM_IPROXY_BROKER_H

#include "hdi_base.h"
#include "iremote_object.h"
#include "object_collector.h"

namespace OHOS {
namespace HDI {

template <typename INTERFACE> class IProxyBroker : public INTERFACE {
public:
    explicit IProxyBroker(const sptr<IRemoteObject> &object) : m_remote(object) {}
    ~IProxyBroker() override = default;

    bool IsProxy() override { return true; }
    sptr<IRemoteObject> AsObject() const { return m_remote; }

protected:
    sptr<IRemoteObject> Remote() const { return m_remote; }

private:
    const sptr<IRemoteObject> m_remote;
};

// The remote object that carries iface: a proxy's own object, or the stub the object collector
// keeps for a local implementation (null when no stub constructor is registered).
template <typename INTERFACE> sptr<IRemoteObject> hdi_objcast(const sptr<INTERFACE> &iface)
{
    if (iface == nullptr) {
        return nullptr;
    }
    if (iface->IsProxy()) {
        auto *proxy = dynamic_cast<IProxyBroker<INTERFACE> *>(iface.GetRefPtr());
        return proxy != nullptr ? proxy->AsObject() : nullptr;
    }
    return ObjectCollector::GetInstance().GetOrNewObject(sptr<HdiBase>(iface), INTERFACE::GetDescriptor());
}

} // namespace HDI
} // namespace OHOS

#endif
