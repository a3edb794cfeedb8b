/* An interface that can hand out the remote object carrying it. */
#ifndef KIV_PLATFORM_IREMOTE_BROKER_H
#define KIV_PLATFORM_IREMOTE_BROKER_H

#include "iremote_object.h"
#include "refbase.h"

namespace OHOS {

class IRemoteBroker : public virtual RefBase {
public:
    ~IRemoteBroker() override = default;
    virtual sptr<IRemoteObject> AsObject() = 0;
};

} // namespace OHOS

#endif
