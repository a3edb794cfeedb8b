/* Client-side helpers: an interface implemented by forwarding every call to a remote object. */
#ifndef KIV_PLATFORM_IREMOTE_PROXY_H
#define KIV_PLATFORM_IREMOTE_PROXY_H

#include "iremote_broker.h"
#include "iremote_object.h"

namespace OHOS {

class PeerHolder {
public:
    explicit PeerHolder(const sptr<IRemoteObject> &object) : m_remoteObject(object) {}
    virtual ~PeerHolder() = default;

protected:
    sptr<IRemoteObject> Remote() const { return m_remoteObject; }

private:
    const sptr<IRemoteObject> m_remoteObject;
};

template <typename INTERFACE> class IRemoteProxy : public PeerHolder, public INTERFACE {
public:
    explicit IRemoteProxy(const sptr<IRemoteObject> &object) : PeerHolder(object) {}
    sptr<IRemoteObject> AsObject() override { return Remote(); }
};

} // namespace OHOS

#endif
