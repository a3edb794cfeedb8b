/* Local objects that serve remote calls: override OnRemoteRequest. */
#ifndef KIV_PLATFORM_IREMOTE_STUB_H
#define KIV_PLATFORM_IREMOTE_STUB_H

#include <mutex>
#include <vector>

#include "iremote_broker.h"
#include "iremote_object.h"

namespace OHOS {

class IPCObjectStub : public IRemoteObject {
public:
    explicit IPCObjectStub(std::u16string descriptor = std::u16string());
    ~IPCObjectStub() override;

    // In-process calls go straight to OnRemoteRequest on the caller's thread.
    int32_t SendRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option) override;
    // Answers IPC_ERR_UNKNOWN_CODE unless overridden.
    virtual int32_t OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option);
    // A local object cannot die while it is held: recipients are kept, never notified.
    bool AddDeathRecipient(const sptr<DeathRecipient> &recipient) override;
    bool RemoveDeathRecipient(const sptr<DeathRecipient> &recipient) override;

private:
    std::mutex m_mutex;
    std::vector<sptr<DeathRecipient>> m_recipients;
};

template <typename INTERFACE> class IRemoteStub : public IPCObjectStub, public INTERFACE {
public:
    IRemoteStub() : IPCObjectStub(INTERFACE::GetDescriptor()) {}
    sptr<IRemoteObject> AsObject() override { return this; }
};

} // namespace OHOS

#endif
