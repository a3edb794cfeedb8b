/*
 * An object that answers remote calls: a local stub, or a proxy for an object of another
 * process. Death recipients are told when the object's process (or the connection to it) goes.
 */
#ifndef KIV_PLATFORM_IREMOTE_OBJECT_H
#define KIV_PLATFORM_IREMOTE_OBJECT_H

#include <cstdint>
#include <string>

#include "message_option.h"
#include "message_parcel.h"
#include "refbase.h"

namespace OHOS {

class IRemoteObject : public virtual RefBase {
public:
    class DeathRecipient : public virtual RefBase {
    public:
        // Runs on the death-notification thread.
        virtual void OnRemoteDied(const wptr<IRemoteObject> &object) = 0;
    };

    explicit IRemoteObject(std::u16string descriptor = std::u16string());
    ~IRemoteObject() override = default;

    // Answers ERR_NONE (0), the target's own result, or a negative IpcStatus.
    virtual int32_t SendRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) = 0;
    virtual bool IsProxyObject() const { return false; }
    virtual bool IsObjectDead() const { return false; }
    // False when the recipient is null or the object is already dead.
    virtual bool AddDeathRecipient(const sptr<DeathRecipient> &recipient) = 0;
    // False when the recipient was not attached. One call detaches one attachment.
    virtual bool RemoveDeathRecipient(const sptr<DeathRecipient> &recipient) = 0;
    const std::u16string &GetObjectDescriptor() const { return m_descriptor; }

protected:
    std::u16string m_descriptor;
};

} // namespace OHOS

#endif
