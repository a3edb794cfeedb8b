// The driver entry: bind, dispatch through the stub, release.
#include <gtest/gtest.h>

#include "clients/kiv_service_manager.h"
#include "driver/kiv_service_driver.h"
#include "hdf_sbuf_ipc.h"
#include "log_capture.h"
#include "common/service_test_support.h"
#include "v1_0/kiv_interface_codes.h"
#include "v1_0/kiv_interface_proxy.h"

using OHOS::HDI::Kiv::V1_0::KivInterfaceProxy;

namespace {
// Carries calls of a proxy into the driver's Dispatch, as the host does for remote clients.
class DriverRemote : public OHOS::IRemoteObject {
public:
    // The device is kept by pointer and its service is looked up per call, so Bind must have run
    // before the first request.
    explicit DriverRemote(HdfDeviceObject *device) : m_client {device, nullptr} {}
    int32_t SendRequest(uint32_t code, OHOS::MessageParcel &data, OHOS::MessageParcel &reply,
                        OHOS::MessageOption &) override
    {
        // The buffers wrap the caller's parcels, so what Dispatch writes to the reply is what the
        // proxy reads afterwards.
        HdfSBuf *dataBuf = ParcelToSbuf(&data);
        HdfSBuf *replyBuf = ParcelToSbuf(&reply);
        int32_t ret = m_client.device->service->Dispatch(&m_client, static_cast<int>(code), dataBuf, replyBuf);
        // Recycled only after Dispatch has returned, as it still uses both wrappers; the parcels
        // stay with the caller.
        HdfSbufRecycle(dataBuf);
        HdfSbufRecycle(replyBuf);
        return ret;
    }
    bool IsProxyObject() const override { return true; }
    bool AddDeathRecipient(const OHOS::sptr<DeathRecipient> &) override { return true; }
    bool RemoveDeathRecipient(const OHOS::sptr<DeathRecipient> &) override { return true; }

private:
    HdfDeviceIoClient m_client;
};

// Fixture with one device record. The client registry is shared by the process and outlives the
// device, so it is emptied separately.
class DriverEntry : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs for each test, also for those that never bound the device or have already released
        // it; Release accepts both.
        g_kivinterfaceDriverEntry.Release(&m_device);
        for (uint32_t id = 0; id < 8; ++id) {
            (void)ZeKivService::KivServiceManager::GetInstance().DeleteClient(id, true);
        }
    }
    // Zero-initialised, so service is null until Bind fills it in.
    HdfDeviceObject m_device {};
    KivPlatform::LogCapture m_logs;
};

TEST_F(DriverEntry, RecordAndExports)
{
    EXPECT_EQ(g_kivinterfaceDriverEntry.moduleVersion, 1);
    EXPECT_STREQ(g_kivinterfaceDriverEntry.moduleName, "");
    EXPECT_EQ(driverDesc, &g_kivinterfaceDriverEntry);
    // Function addresses are compared, so the record must point at the exported functions
    // themselves.
    EXPECT_EQ(g_kivinterfaceDriverEntry.Bind, &HdfKivInterfaceDriverBind);
    EXPECT_EQ(g_kivinterfaceDriverEntry.Init, &HdfKivInterfaceDriverInit);
    EXPECT_EQ(g_kivinterfaceDriverEntry.Release, &HdfKivInterfaceDriverRelease);
}

// Drives the whole way of a remote call: the proxy writes a parcel, DriverRemote hands it to
// Dispatch, the service answers, and the proxy reads the reply.
TEST_F(DriverEntry, BindServesTheInterfaceThroughDispatch)
{
    ASSERT_EQ(g_kivinterfaceDriverEntry.Bind(&m_device), 0);
    EXPECT_TRUE(m_logs.Contains("HdfKivInterfaceDriverBind: driver bind start", LOG_INFO));
    ASSERT_NE(m_device.service, nullptr);
    EXPECT_EQ(m_device.service->Dispatch, &KivInterfaceDriverDispatch);
    // Only Dispatch is provided; the other two callbacks of the service record stay null.
    EXPECT_EQ(m_device.service->Open, nullptr);
    EXPECT_EQ(m_device.service->Release, nullptr);

    OHOS::sptr<KivInterfaceProxy> proxy(new KivInterfaceProxy(new DriverRemote(&m_device)));
    EXPECT_EQ(proxy->GetClientId(), 1u);
    uint32_t id = proxy->GetClientId();
    EXPECT_EQ(id, 2u);
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_EQ(proxy->GetVersion(major, minor), 0);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 65536u);
    OHOS::sptr<KivServiceTest::FakeCallback> cb = KivServiceTest::MakeCallback();
    EXPECT_EQ(proxy->RegisterKivCallback(id, 1, cb), 0);
    // Ten bytes announced as 12 are refused by the service, and its -1 has to travel back through
    // the reply unchanged.
    EXPECT_EQ(proxy->SendKivMsg(id, std::vector<uint8_t>(10, 0), 12), -1);
    EXPECT_EQ(proxy->UnregisterKivCallback(id), 0);
    EXPECT_EQ(proxy->UnregisterKivCallback(id), -1);
}

// Dispatch works only on buffers that wrap a parcel. A plain or null buffer has none, so it must
// be refused before any request is read.
TEST_F(DriverEntry, DispatchRefusesPlainBuffers)
{
    ASSERT_EQ(g_kivinterfaceDriverEntry.Bind(&m_device), 0);
    HdfDeviceIoClient client {&m_device, nullptr};
    OHOS::MessageParcel parcel;
    HdfSBuf *wrapped = ParcelToSbuf(&parcel);
    // A buffer with its own storage and no parcel behind it.
    HdfSBuf *plain = HdfSbufObtainDefaultSize();
    struct Case {
        HdfSBuf *data;
        HdfSBuf *reply;
        const char *log;
    };
    // One argument is wrong per case, and the log text names which. A null data buffer is treated
    // like a plain one.
    const Case cases[] = {
        {plain, wrapped, "KivInterfaceDriverDispatch: invalid data sbuf object to dispatch"},
        {nullptr, wrapped, "KivInterfaceDriverDispatch: invalid data sbuf object to dispatch"},
        {wrapped, plain, "KivInterfaceDriverDispatch: invalid reply sbuf object to dispatch"},
    };
    for (const Case &c : cases) {
        m_logs.Clear();
        EXPECT_EQ(KivInterfaceDriverDispatch(&client, 0, c.data, c.reply), -3);
        EXPECT_TRUE(m_logs.Contains(c.log, LOG_ERROR)) << c.log;
    }
    // The reply buffer is not touched when the data buffer is refused.
    EXPECT_EQ(HdfSbufGetDataSize(plain), 0u);
    // Both buffers are valid here, so the null client is the sole reason for the refusal.
    EXPECT_EQ(KivInterfaceDriverDispatch(nullptr, 0, wrapped, wrapped), HDF_ERR_INVALID_OBJECT);
    HdfSbufRecycle(plain);
    HdfSbufRecycle(wrapped);
}

// Release must clear the pointer in the device as well as free the record, because a repeated call
// relies on finding null.
TEST_F(DriverEntry, ReleaseFreesTheHostRecord)
{
    ASSERT_EQ(g_kivinterfaceDriverEntry.Bind(&m_device), 0);
    g_kivinterfaceDriverEntry.Release(&m_device);
    EXPECT_TRUE(m_logs.Contains("HdfKivInterfaceDriverRelease: driver release start", LOG_INFO));
    EXPECT_EQ(m_device.service, nullptr);
    // A second release and a release of a never-bound device do nothing.
    g_kivinterfaceDriverEntry.Release(&m_device);
    g_kivinterfaceDriverEntry.Release(nullptr);
    // Binding without a device is reported as an error, whereas releasing without one is ignored.
    EXPECT_EQ(g_kivinterfaceDriverEntry.Bind(nullptr), -1);
}
} // namespace
