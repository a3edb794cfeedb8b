/*
 * Drives the generated-style stubs and proxies inside one process, with no socket between them.
 * The fixture chains a fake service, its stub and a proxy, so a call on the proxy is packed,
 * unpacked and recorded by the fake, where the test compares it. Malformed parcels go straight to
 * SendRequest instead, since a proxy would not build them. Those tests expect an error status, a
 * log line and an untouched fake. The fakes use no locks, as the calls run one after another on
 * the test's thread.
 */
#include <gtest/gtest.h>

#include "hdf_base.h"
#include "ipc_types.h"
#include "iproxy_broker.h"
#include "log_capture.h"
#include "v1_0/kiv_callback_proxy.h"
#include "v1_0/kiv_callback_stub.h"
#include "v1_0/kiv_interface_codes.h"
#include "v1_0/kiv_interface_proxy.h"
#include "v1_0/kiv_interface_stub.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
// The two methods return different values, 0 and 5, so a test can tell that the right method ran
// and that its own result came back.
struct FakeCallback : public IKivCallback {
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        ctrl.push_back(msgData);
        lens.push_back(msgLen);
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        data.push_back(msgData);
        lens.push_back(msgLen);
        return 5;
    }
    std::vector<std::vector<uint8_t>> ctrl;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> lens;
};

struct FakeService : public IKivInterface {
    uint32_t GetClientId() override { return ++ids; }
    int32_t RegisterKivCallback(uint32_t clientId, uint32_t funcFilter, const sptr<IKivCallback> &cb) override
    {
        lastId = clientId;
        lastFilter = funcFilter;
        // Stored even when null, so a null callback counts as having reached the service and is
        // answered with -1.
        callback = cb;
        return cb == nullptr ? -1 : 0;
    }
    // Accepts only the id of the latest registration or message, since both set lastId.
    int32_t UnregisterKivCallback(uint32_t clientId) override { return clientId == lastId ? 0 : -1; }
    int32_t SendKivMsg(uint32_t clientId, const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        lastId = clientId;
        lastMsg = msgData;
        lastLen = msgLen;
        // Makes the result depend on both arguments: 6 bytes announced as 6 give 0, announced as
        // 12 give -1.
        return msgData.size() == msgLen ? 0 : -1;
    }
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override
    {
        majorVer = 1;
        minorVer = 65536;
        return 0;
    }
    uint32_t ids = 0;
    uint32_t lastId = 0;
    uint32_t lastFilter = 0;
    uint32_t lastLen = 0;
    std::vector<uint8_t> lastMsg;
    sptr<IKivCallback> callback;
};

// The order of the members matters: they are initialized from top to bottom and each one is built
// from the one above.
struct StubFixture : public ::testing::Test {
    sptr<FakeService> impl {new FakeService()};
    sptr<IRemoteObject> stub {new KivInterfaceStub(impl)};
    sptr<IKivInterface> proxy {new KivInterfaceProxy(stub)};
};
} // namespace

TEST_F(StubFixture, EveryMethodCrossesTheStub)
{
    EXPECT_TRUE(proxy->IsProxy());
    EXPECT_EQ(proxy->GetDesc(), u"ohos.hdi.kiv.v1_0.IKivInterface");
    EXPECT_EQ(proxy->GetClientId(), 1U);
    EXPECT_EQ(proxy->GetClientId(), 2U);
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_EQ(proxy->GetVersion(major, minor), 0);
    EXPECT_EQ(major, 1U);
    EXPECT_EQ(minor, 65536U);
    std::vector<uint8_t> msg {0x9f, 0x9f, 0x9f, 0x9f, 3, 0x10};
    EXPECT_EQ(proxy->SendKivMsg(7, msg, 6), 0);
    EXPECT_EQ(impl->lastMsg, msg);
    // msgLen travels apart from the vector's own size, so the mismatch must arrive unchanged for
    // the service to judge.
    EXPECT_EQ(proxy->SendKivMsg(7, msg, 12), -1) << "the method's own result comes back";
    EXPECT_EQ(impl->lastLen, 12U);
    // 7 is the id of the last SendKivMsg, so it is accepted, and 8 is not.
    EXPECT_EQ(proxy->UnregisterKivCallback(7), 0);
    EXPECT_EQ(proxy->UnregisterKivCallback(8), -1);
}

TEST_F(StubFixture, CallbackTravelsAsObjectAndComesBackAsItself)
{
    sptr<FakeCallback> cb(new FakeCallback());
    EXPECT_EQ(proxy->RegisterKivCallback(3, 5, cb), 0);
    EXPECT_EQ(impl->lastFilter, 5U);
    ASSERT_NE(impl->callback, nullptr);
    // Raw pointers are compared because the point is identity: no proxy may sit between the
    // service and a callback of the same process.
    EXPECT_EQ(impl->callback.GetRefPtr(), static_cast<IKivCallback *>(cb.GetRefPtr()))
        << "in process the stub hands over the implementation itself";
    EXPECT_EQ(proxy->RegisterKivCallback(3, 5, nullptr), -1) << "a null callback reaches the service";

    sptr<IRemoteObject> cbObject = KivCallbackToObject(cb);
    ASSERT_NE(cbObject, nullptr);
    EXPECT_EQ(KivCallbackToObject(cb), cbObject) << "one stub per callback";
    // The registration above handed over the implementation itself and so passed by the callback's
    // stub. A proxy built by hand on the object sends the calls through it.
    sptr<IKivCallback> cbProxy(new KivCallbackProxy(cbObject));
    EXPECT_EQ(cbProxy->OnCtrlMsgRecv({1, 2}, 2), 0);
    // 5 is the fake's own result for data messages, so it must come through unchanged.
    EXPECT_EQ(cbProxy->OnDataMsgRecv({3}, 1), 5);
    ASSERT_EQ(cb->ctrl.size(), 1U);
    EXPECT_EQ(cb->ctrl[0], (std::vector<uint8_t> {1, 2}));
    ASSERT_EQ(cb->data.size(), 1U);
    EXPECT_EQ(cb->lens, (std::vector<uint32_t> {2, 1}));
    // Converting the proxy must not wrap it in a second stub, or the callback would gain a layer
    // on each trip.
    EXPECT_EQ(KivCallbackToObject(cbProxy), cbObject) << "a proxy gives its own object";
}

TEST_F(StubFixture, BadRequestsAreRefusedWithALogLine)
{
    struct Case {
        const char *name;
        uint32_t code;
        bool token;
        // The raw bytes that follow the token in the parcel.
        std::vector<uint8_t> args;
        int32_t status;
        const char *log;
    };
    // Numbers are little-endian. "register cut" holds client id 1 and half of the filter. "send
    // vector cut" announces 9 bytes and brings 2. "send no msgLen" has a complete vector of one
    // byte, 7, and ends where msgLen should follow.
    const std::vector<Case> cases = {
        {"unknown code", 77, true, {}, HDF_ERR_NOT_SUPPORT, "KivInterfaceStub: unknown command code 77"},
        {"no token", CMD_KIV_INTERFACE_GET_VERSION, false, {}, HDF_ERR_INVALID_PARAM,
         "KivInterfaceStub: interface token mismatch, code 0"},
        {"register cut", CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK, true, {1, 0, 0, 0, 2, 0}, HDF_ERR_INVALID_PARAM,
         "KivInterfaceStub: truncated RegisterKivCallback request"},
        {"unregister cut", CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK, true, {1}, HDF_ERR_INVALID_PARAM,
         "KivInterfaceStub: truncated UnregisterKivCallback request"},
        {"send vector cut", CMD_KIV_INTERFACE_SEND_KIV_MSG, true, {1, 0, 0, 0, 9, 0, 0, 0, 1, 2},
         HDF_ERR_INVALID_PARAM, "KivInterfaceStub: truncated SendKivMsg request"},
        {"send no msgLen", CMD_KIV_INTERFACE_SEND_KIV_MSG, true, {1, 0, 0, 0, 1, 0, 0, 0, 7},
         HDF_ERR_INVALID_PARAM, "KivInterfaceStub: truncated SendKivMsg request"},
    };
    for (const auto &c : cases) {
        // Made anew for each case: the last two expect the same line, and a shared capture would
        // let the first one answer for the second.
        KivPlatform::LogCapture log;
        MessageParcel data;
        MessageParcel reply;
        MessageOption option;
        if (c.token) {
            ASSERT_TRUE(data.WriteInterfaceToken(IKivInterface::GetDescriptor()));
        }
        // Written as plain bytes, since the cases carry their own counts. The cases without
        // arguments write nothing here.
        ASSERT_TRUE(data.WriteBuffer(c.args.data(), c.args.size()));
        EXPECT_EQ(stub->SendRequest(c.code, data, reply, option), c.status) << c.name;
        EXPECT_TRUE(log.Contains(c.log, LOG_ERROR)) << c.name << "\n" << log.Dump();
    }
    EXPECT_TRUE(impl->lastMsg.empty()) << "nothing reached the service";
}

TEST(KivCallbackStub, BadRequestsAreRefused)
{
    sptr<FakeCallback> cb(new FakeCallback());
    sptr<IRemoteObject> stub(new KivCallbackStub(cb));
    struct Case {
        uint32_t code;
        bool token;
        std::vector<uint8_t> args;
        int32_t status;
        const char *log;
    };
    // The last case announces a vector of 3 bytes and brings 1. It uses the data code, so the log
    // must name code 2.
    const std::vector<Case> cases = {
        {9, true, {}, HDF_ERR_NOT_SUPPORT, "KivCallbackStub: unknown command code 9"},
        {CMD_KIV_CALLBACK_ON_CTRL_MSG_RECV, false, {}, HDF_ERR_INVALID_PARAM, "KivCallbackStub: interface token mismatch"},
        {CMD_KIV_CALLBACK_ON_DATA_MSG_RECV, true, {3, 0, 0, 0, 1}, HDF_ERR_INVALID_PARAM,
         "KivCallbackStub: truncated message, code 2"},
    };
    for (const auto &c : cases) {
        KivPlatform::LogCapture log;
        MessageParcel data;
        MessageParcel reply;
        MessageOption option;
        if (c.token) {
            ASSERT_TRUE(data.WriteInterfaceToken(IKivCallback::GetDescriptor()));
        }
        ASSERT_TRUE(data.WriteBuffer(c.args.data(), c.args.size()));
        EXPECT_EQ(stub->SendRequest(c.code, data, reply, option), c.status);
        EXPECT_TRUE(log.Contains(c.log, LOG_ERROR)) << log.Dump();
    }
    // A refused request must not reach either method, not even with the part that could be read.
    EXPECT_TRUE(cb->ctrl.empty() && cb->data.empty());
}

TEST(IKivInterfaceGet, NoServiceGivesEmptyPointerAndALogLine)
{
    KivPlatform::LogCapture log;
    // The directory does not exist, so no socket can be there and Get has to return null and name
    // the path it tried.
    setenv("KIV_SERVICE_SOCKET", "/nonexistent-dir/kiv.sock", 1);
    EXPECT_EQ(IKivInterface::Get(), nullptr);
    EXPECT_TRUE(log.Contains("IKivInterface::Get: kiv service not available at /nonexistent-dir/kiv.sock", LOG_ERROR))
        << log.Dump();
}
