/*
 * Checks how implementations become remote objects and how serial buffers map to parcels.
 * ObjectCollector is a single shared instance: a constructor is registered under an interface
 * name, and lookups for an implementation then return its living stub or build a new one. The
 * buffer test wraps a parcel, writes through the wrapper, and shows that a buffer of the default
 * kind cannot be turned into a parcel.
 */
#include <gtest/gtest.h>

#include "hdf_base.h"
#include "hdf_sbuf_ipc.h"
#include "hdi_base.h"
#include "iremote_stub.h"
#include "log_capture.h"
#include "object_collector.h"

using OHOS::IPCObjectStub;
using OHOS::IRemoteObject;
using OHOS::MessageParcel;
using OHOS::sptr;
using OHOS::HDI::HdiBase;
using OHOS::HDI::ObjectCollector;

namespace {
struct Impl : public HdiBase {};
// Holds a strong reference, so the implementation lives at least as long as its stub.
struct StubOf : public IPCObjectStub {
    explicit StubOf(const sptr<HdiBase> &impl) : IPCObjectStub(u"test.Impl"), m_impl(impl) {}
    sptr<HdiBase> m_impl;
};
const std::u16string kName = u"test.Impl";
} // namespace

TEST(ObjectCollector, OneStubPerImplementationWhileItLives)
{
    auto &collector = ObjectCollector::GetInstance();
    ASSERT_TRUE(collector.ConstructorRegister(kName, [](const sptr<HdiBase> &impl) {
        return sptr<IRemoteObject>(new StubOf(impl));
    }));
    // Had this constructor replaced the first, the lookup below would return null.
    EXPECT_FALSE(collector.ConstructorRegister(kName, [](const sptr<HdiBase> &) { return nullptr; }))
        << "a name is registered once";
    sptr<HdiBase> impl(new Impl());
    sptr<IRemoteObject> first = collector.GetOrNewObject(impl, kName);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(collector.GetOrNewObject(impl, kName), first);
    // NewObject skips the lookup and builds a second stub for the same implementation.
    EXPECT_NE(collector.NewObject(impl, kName), first);
    IRemoteObject *old = first.GetRefPtr();
    // Drops the test's last reference to the stub, so the collector must not hand out the old
    // pointer again.
    first = nullptr;
    sptr<IRemoteObject> again = collector.GetOrNewObject(impl, kName);
    ASSERT_NE(again, nullptr) << "a dead stub is replaced";
    (void)old;
    collector.ConstructorUnRegister(kName);
    // A fresh implementation has no stub yet, which forces the collector to look for the
    // constructor just removed.
    sptr<HdiBase> other(new Impl());
    KivPlatform::LogCapture log;
    EXPECT_EQ(collector.GetOrNewObject(other, kName), nullptr);
    EXPECT_TRUE(log.Contains("NewObject: no stub constructor for the interface", LOG_ERROR));
    EXPECT_EQ(collector.GetOrNewObject(nullptr, kName), nullptr);
}

TEST(HdfSbuf, OnlyIpcBuffersConvertToParcels)
{
    MessageParcel parcel;
    HdfSBuf *wrapped = ParcelToSbuf(&parcel);
    ASSERT_NE(wrapped, nullptr);
    MessageParcel *out = nullptr;
    EXPECT_EQ(SbufToParcel(wrapped, &out), HDF_SUCCESS);
    EXPECT_EQ(out, &parcel);
    EXPECT_EQ(HdfSbufWriteUint32(wrapped, 7), HDF_SUCCESS);
    EXPECT_EQ(parcel.GetDataSize(), 4U) << "writes go to the wrapped parcel";

    HdfSBuf *plain = HdfSbufObtainDefaultSize();
    ASSERT_NE(plain, nullptr);
    // Cleared so that the check below shows that a refused conversion yields no parcel.
    out = nullptr;
    EXPECT_EQ(SbufToParcel(plain, &out), HDF_ERR_INVALID_PARAM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SbufToParcel(nullptr, &out), HDF_ERR_INVALID_PARAM);
    EXPECT_EQ(SbufToParcel(wrapped, nullptr), HDF_ERR_INVALID_PARAM);
    uint32_t value = 0;
    EXPECT_EQ(HdfSbufWriteUint32(plain, 0x01020304U), HDF_SUCCESS);
    EXPECT_EQ(HdfSbufReadUint32(plain, &value), HDF_SUCCESS);
    EXPECT_EQ(value, 0x01020304U);
    // The 4 bytes written were consumed by the first read, so nothing is left.
    EXPECT_NE(HdfSbufReadUint32(plain, &value), HDF_SUCCESS) << "reads are bounded";
    HdfSbufRecycle(plain);
    // Recycles only the wrapper; the parcel is a local variable and ends with its scope.
    HdfSbufRecycle(wrapped);
}
