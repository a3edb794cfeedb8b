/*
 * Tests reference counting and the broker classes built on it. Counted objects report their
 * destruction through an integer owned by the test, so each test can tell a leak (0) from a single
 * delete (1) or a double one (2). Strong pointers decide the lifetime, while weak ones only try to
 * gain a strong reference. The last part sends one call from a proxy through parcels to a stub in
 * the same process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ipc_types.h"
#include "refbase.h"

using OHOS::RefBase;
using OHOS::sptr;
using OHOS::wptr;

namespace {
// The integer behind m_deaths must outlive the object, as the destructor writes to it.
struct Counted : public virtual RefBase {
    explicit Counted(int *deaths) : m_deaths(deaths) {}
    ~Counted() override { ++*m_deaths; }
    int *m_deaths;
};
struct Derived : public Counted {
    using Counted::Counted;
};
} // namespace

TEST(RefBase, StrongCountsDeleteAtZero)
{
    int deaths = 0;
    {
        sptr<Counted> a(new Counted(&deaths));
        EXPECT_EQ(a->GetSptrRefCount(), 1);
        sptr<Counted> b = a;
        EXPECT_EQ(a->GetSptrRefCount(), 2);
        // A move hands over b's reference, so the count stays at 2 and b becomes null.
        sptr<Counted> c(std::move(b));
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(a->GetSptrRefCount(), 2);
        c = nullptr;
        EXPECT_EQ(a->GetSptrRefCount(), 1);
        sptr<Counted> &alias = a;
        // With the count at 1, releasing the old pointer before acquiring the new one would delete
        // the object here.
        a = alias; // self-assignment keeps the object
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(RefBase, ConvertingCopiesShareOneCount)
{
    int deaths = 0;
    sptr<Derived> d(new Derived(&deaths));
    sptr<Counted> base = d;
    EXPECT_EQ(base->GetSptrRefCount(), 2);
    EXPECT_TRUE(base == d);
    d.clear();
    EXPECT_EQ(deaths, 0);
    // The last release goes through the base type, and the object still dies exactly once.
    base.clear();
    EXPECT_EQ(deaths, 1);
}

TEST(WeakRef, PromotesWhileStrongAndFailsAfter)
{
    int deaths = 0;
    sptr<Counted> strong(new Counted(&deaths));
    wptr<Counted> weak(strong);
    // Counts the weak pointer alone; the strong one adds nothing to it.
    EXPECT_EQ(strong->GetWptrRefCount(), 1);
    {
        sptr<Counted> promoted = weak.promote();
        ASSERT_NE(promoted, nullptr);
        EXPECT_EQ(promoted->GetSptrRefCount(), 2);
    }
    EXPECT_EQ(strong->GetSptrRefCount(), 1);
    strong.clear();
    EXPECT_EQ(deaths, 1) << "a weak reference does not keep the object";
    EXPECT_EQ(weak.promote(), nullptr) << "the counter outlives the object";
    // Copying a weak pointer after the object's death may touch only the counter, not the object.
    wptr<Counted> copy = weak;
    EXPECT_EQ(copy.promote(), nullptr);
}

TEST(WeakRef, ObjectNeverStronglyHeldDoesNotPromote)
{
    int deaths = 0;
    auto *raw = new Counted(&deaths);
    wptr<Counted> weak(raw);
    // Promotion must fail here: a strong reference would delete the object on its release, and the
    // delete below would then be a second one.
    EXPECT_EQ(weak.promote(), nullptr);
    delete raw;
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST(WeakRef, ConcurrentPromoteAndReleaseNeverResurrects)
{
    for (int round = 0; round < 200; ++round) {
        int deaths = 0;
        sptr<Counted> strong(new Counted(&deaths));
        wptr<Counted> weak(strong);
        std::atomic<bool> go {false};
        std::atomic<int> promoted {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // Threads spin until all four exist, so that their promotions overlap with the
                // clear below.
                while (!go.load()) {
                }
                for (int i = 0; i < 50; ++i) {
                    // Each promoted reference ends with its iteration. If one is held while the
                    // main thread clears strong, a worker makes the last release and deletes the
                    // object.
                    sptr<Counted> p = weak.promote();
                    if (p != nullptr) {
                        promoted.fetch_add(1);
                    }
                }
            });
        }
        go.store(true);
        strong.clear();
        for (auto &t : threads) {
            t.join();
        }
        // Joining first makes the plain int readable here and guarantees that no promoted
        // reference is left.
        ASSERT_EQ(deaths, 1);
        ASSERT_EQ(weak.promote(), nullptr);
    }
}

TEST(Sptr, MakeSptrBuildsWithOneReference)
{
    int deaths = 0;
    {
        // The arguments go to the constructor of Counted, and the new object starts with one
        // reference, not two.
        auto made = sptr<Counted>::MakeSptr(&deaths);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->GetSptrRefCount(), 1);
    }
    EXPECT_EQ(deaths, 1);
}

// The broker helpers: a stub serves an interface locally, a proxy forwards the same interface.
#include "hdi_base.h"
#include "iremote_proxy.h"
#include "iremote_stub.h"

namespace {
class IAdder : public OHOS::IRemoteBroker {
public:
    // Proxy and stub share this descriptor: one writes it as the interface token, the other
    // compares it.
    DECLARE_HDI_DESCRIPTOR(u"test.IAdder");
    virtual int32_t Add(int32_t a, int32_t b, int32_t &sum) = 0;
};

class AdderStub : public OHOS::IRemoteStub<IAdder> {
public:
    int32_t Add(int32_t a, int32_t b, int32_t &sum) override
    {
        sum = a + b;
        return 0;
    }
    int32_t OnRemoteRequest(uint32_t code, OHOS::MessageParcel &data, OHOS::MessageParcel &reply,
                            OHOS::MessageOption &option) override
    {
        int32_t a = 0;
        int32_t b = 0;
        int32_t sum = 0;
        // Reads run left to right in the order the proxy wrote them. A wrong code stops the chain
        // before data is touched; any mismatch goes to the base class.
        if (code != 1 || data.ReadInterfaceToken() != GetDescriptor() || !data.ReadInt32(a) || !data.ReadInt32(b)) {
            return OHOS::IPCObjectStub::OnRemoteRequest(code, data, reply, option);
        }
        Add(a, b, sum);
        return reply.WriteInt32(sum) ? 0 : -1;
    }
};

class AdderProxy : public OHOS::IRemoteProxy<IAdder> {
public:
    using OHOS::IRemoteProxy<IAdder>::IRemoteProxy;
    int32_t Add(int32_t a, int32_t b, int32_t &sum) override
    {
        OHOS::MessageParcel data;
        OHOS::MessageParcel reply;
        OHOS::MessageOption option;
        // Token, a, b: the order has to match the reads in AdderStub::OnRemoteRequest.
        data.WriteInterfaceToken(GetDescriptor());
        data.WriteInt32(a);
        data.WriteInt32(b);
        int32_t ret = Remote()->SendRequest(1, data, reply, option);
        return (ret == 0 && reply.ReadInt32(sum)) ? 0 : ret;
    }
};
} // namespace

TEST(RemoteBroker, StubAndProxyServeOneInterface)
{
    sptr<AdderStub> stub(new AdderStub());
    EXPECT_EQ(stub->GetObjectDescriptor(), u"test.IAdder");
    // A stub is its own remote object, whereas a proxy returns the one it was built with.
    EXPECT_EQ(stub->AsObject().GetRefPtr(), static_cast<OHOS::IRemoteObject *>(stub.GetRefPtr()));
    sptr<AdderProxy> proxy(new AdderProxy(stub->AsObject()));
    EXPECT_EQ(proxy->AsObject(), stub->AsObject());
    int32_t sum = 0;
    EXPECT_EQ(proxy->Add(2, 40, sum), 0);
    EXPECT_EQ(sum, 42);
    OHOS::MessageParcel data;
    OHOS::MessageParcel reply;
    OHOS::MessageOption option;
    // Code 9 is not served by AdderStub, so the answer comes from the base class, and the empty
    // data parcel does not matter.
    EXPECT_EQ(stub->SendRequest(9, data, reply, option), OHOS::IPC_ERR_UNKNOWN_CODE);
}
