// IKivInterface and IKivCallback through the stub library over a real socket: the client's
// callback crosses as an object, and the host calls it while the client waits for its own call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "iproxy_broker.h"
#include "ipc_runtime.h"
#include "common/test_process.h"
#include "log_capture.h"
#include "v1_0/kiv_interface_codes.h"
#include "v1_0/kiv_interface_proxy.h"
#include "v1_0/kiv_interface_stub.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
// Records what the host delivers, under a lock because calls can come in on another thread than
// the test's. Both methods append to lens, so it also shows the order in which control and data
// messages arrived.
struct RecordingCallback : public IKivCallback {
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ctrl.push_back(msgData);
        lens.push_back(msgLen);
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        data.push_back(msgData);
        lens.push_back(msgLen);
        return 0;
    }
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> ctrl;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> lens;
};

// Answers every message at once through the registered callback, as a confirmation.
struct EchoingService : public IKivInterface {
    // Ids start at 1, which keeps them apart from the 0 that a proxy answers when its call fails.
    // The counter is atomic because a test polls it while a one-way request is served on another
    // thread.
    uint32_t GetClientId() override { return ++m_ids; }
    int32_t RegisterKivCallback(uint32_t, uint32_t funcFilter, const sptr<IKivCallback> &cb) override
    {
        if (cb == nullptr) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = cb;
        m_filter = funcFilter;
        return 0;
    }
    int32_t UnregisterKivCallback(uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Remembers whether there was anything to remove, so a second unregistration in a row
        // returns -1.
        bool had = m_callback != nullptr;
        m_callback = nullptr;
        return had ? 0 : -1;
    }
    int32_t SendKivMsg(uint32_t, const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        sptr<IKivCallback> cb;
        {
            // The lock covers only the copy of the pointer. The calls below go back to the client,
            // and holding the lock through them would block a registration or unregistration
            // meanwhile. The copied sptr keeps the callback alive even if it is unregistered in
            // between.
            std::lock_guard<std::mutex> lock(m_mutex);
            cb = m_callback;
        }
        if (cb == nullptr) {
            return -1;
        }
        // Control first, then one data byte, and the data call is made only if the control call
        // returned 0. Both finish before SendKivMsg returns, so the client's own call is still
        // open while its callback runs.
        return (cb->OnCtrlMsgRecv(msgData, msgLen) == 0 && cb->OnDataMsgRecv({0xD0}, 1) == 0) ? 0 : -1;
    }
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override
    {
        majorVer = 1;
        // Needs more than 16 bits, so a minor version cut to 16 bits on the way would come back as
        // 0.
        minorVer = 65536;
        return 0;
    }
    std::atomic<uint32_t> m_ids {0};
    std::mutex m_mutex;
    sptr<IKivCallback> m_callback;
    uint32_t m_filter = 0;
};

// Runs host and client in one process with a real socket between them, in a temporary directory of
// its own. The tests can therefore look into m_service directly while their calls take the way
// over IPC.
class KivStubIpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tmp.Path().empty());
        m_path = m_tmp.Path() + "/kiv_interface.sock";
        sptr<IRemoteObject> stub(new KivInterfaceStub(m_service));
        // The handler captures the stub by value, so the stub lives as long as the handler does.
        ASSERT_TRUE(m_server.Start(m_path, [stub](uint32_t code, MessageParcel &data, MessageParcel &reply,
                                                   MessageOption &option) {
            return stub->SendRequest(code, data, reply, option);
        }));
    }
    void TearDown() override
    {
        // The host's proxy of the client's callback is dropped first, while the server and the IPC
        // runtime it depends on are still up.
        m_service->m_callback = nullptr;
        m_server.Stop();
        IpcShutdown();
        // The environment belongs to the whole process, so the path set by one test must not stay
        // for the next.
        unsetenv("KIV_SERVICE_SOCKET");
    }

    KivTestProcess::TempDir m_tmp {"kiv_stub"};
    std::string m_path;
    sptr<EchoingService> m_service {new EchoingService()};
    IpcServer m_server;
};
} // namespace

TEST_F(KivStubIpcTest, EveryMethodAndBothCallbacksCrossTheSocket)
{
    // Get without an argument takes the socket path from this variable; the other tests pass the
    // path themselves.
    setenv("KIV_SERVICE_SOCKET", m_path.c_str(), 1);
    sptr<IKivInterface> kiv = IKivInterface::Get();
    ASSERT_NE(kiv, nullptr);
    EXPECT_TRUE(kiv->IsProxy());
    uint32_t id = kiv->GetClientId();
    EXPECT_EQ(id, 1U);
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_EQ(kiv->GetVersion(major, minor), 0);
    EXPECT_EQ(major, 1U);
    EXPECT_EQ(minor, 65536U);
    EXPECT_EQ(kiv->SendKivMsg(id, {1}, 1), -1) << "no callback yet: the service's own -1";

    sptr<RecordingCallback> cb(new RecordingCallback());
    ASSERT_EQ(kiv->RegisterKivCallback(id, 5, cb), 0);
    ASSERT_NE(m_service->m_callback, nullptr);
    EXPECT_TRUE(m_service->m_callback->IsProxy()) << "the host holds a proxy of the client's callback";
    EXPECT_NE(OHOS::HDI::hdi_objcast<IKivCallback>(m_service->m_callback), nullptr);
    EXPECT_EQ(m_service->m_filter, 5U);

    // 65536 is the first length that does not fit 16 bits, so both the vector and msgLen show
    // whether they cross at full width.
    std::vector<uint8_t> msg(65536, 0x3C);
    ASSERT_EQ(kiv->SendKivMsg(id, msg, 65536), 0);
    // Read without the callback's lock, because both callback calls had returned before SendKivMsg
    // did.
    ASSERT_EQ(cb->ctrl.size(), 1U);
    EXPECT_EQ(cb->ctrl[0], msg);
    ASSERT_EQ(cb->data.size(), 1U);
    EXPECT_EQ(cb->data[0], (std::vector<uint8_t> {0xD0}));
    EXPECT_EQ(cb->lens, (std::vector<uint32_t> {65536, 1}));

    EXPECT_EQ(kiv->UnregisterKivCallback(id), 0);
    // The service's own -1 for a callback already gone, carried back over the socket.
    EXPECT_EQ(kiv->UnregisterKivCallback(id), -1);
    EXPECT_EQ(kiv->RegisterKivCallback(id, 0, nullptr), -1) << "a null callback reaches the service as null";
}

TEST_F(KivStubIpcTest, LargeAnswerReachesTheClientWhole)
{
    sptr<IKivInterface> kiv = IKivInterface::Get(m_path);
    ASSERT_NE(kiv, nullptr);
    uint32_t id = kiv->GetClientId();
    sptr<RecordingCallback> cb(new RecordingCallback());
    ASSERT_EQ(kiv->RegisterKivCallback(id, 5, cb), 0);
    ASSERT_NE(m_service->m_callback, nullptr);
    std::vector<uint8_t> answer(1024 * 1024);
    for (size_t i = 0; i < answer.size(); ++i) {
        // The shift makes neighbouring 512-byte blocks differ: byte 0 is 0, byte 512 is 1. A lost
        // or swapped neighbour would show, which a plain counting pattern repeating every 256
        // bytes could hide.
        answer[i] = static_cast<uint8_t>(i ^ (i >> 9));
    }
    // Called on the host's proxy, so the megabyte travels from the host to the client.
    ASSERT_EQ(m_service->m_callback->OnDataMsgRecv(answer, static_cast<uint32_t>(answer.size())), 0);
    {
        std::lock_guard<std::mutex> lock(cb->m_mutex);
        ASSERT_EQ(cb->data.size(), 1U);
        EXPECT_TRUE(cb->data[0] == answer) << "1 MiB arrived whole";
    }
    KivPlatform::LogCapture log;
    // One byte over the limit. The proxy has to fail the call and log both sizes, and the
    // unregistration at the end shows that the connection still works afterwards.
    std::vector<uint8_t> tooLarge(KIV_MAX_CALLBACK_DATA + 1, 1);
    EXPECT_NE(m_service->m_callback->OnDataMsgRecv(tooLarge, static_cast<uint32_t>(tooLarge.size())), 0);
    EXPECT_TRUE(log.Contains("KivCallbackProxy: msgData of " + std::to_string(tooLarge.size()) +
                                 " bytes is too large, at most " + std::to_string(KIV_MAX_CALLBACK_DATA),
                             LOG_ERROR))
        << log.Dump();
    EXPECT_EQ(kiv->UnregisterKivCallback(id), 0);
}

TEST_F(KivStubIpcTest, OneWayRequestsGetNoReplyAndStillRun)
{
    // Uses the bare remote object instead of a proxy, because the test needs to pass its own
    // MessageOption.
    sptr<IRemoteObject> remote = IpcClient::Connect(m_path);
    ASSERT_NE(remote, nullptr);
    MessageParcel data;
    MessageParcel reply;
    MessageOption oneway(MessageOption::TF_ASYNC);
    // The token goes in first, as the stub refuses a request without it.
    data.WriteInterfaceToken(IKivInterface::GetDescriptor());
    // The 0 says only that the request was sent. The reply stays empty, so the id given out can be
    // seen only in the service's counter.
    EXPECT_EQ(remote->SendRequest(CMD_KIV_INTERFACE_GET_CLIENT_ID, data, reply, oneway), 0);
    EXPECT_EQ(reply.GetDataSize(), 0U);
    // Served on an IPC thread after the call returned; bounded wait for the service to see it.
    EXPECT_TRUE(KivTestProcess::PollUntil(5, [&] { return m_service->m_ids.load() != 0; }));
    EXPECT_EQ(m_service->m_ids.load(), 1U);
}

TEST_F(KivStubIpcTest, RuntimeStartsAgainAfterShutdown)
{
    sptr<IKivInterface> first = IKivInterface::Get(m_path);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->GetClientId(), 0U);
    // The first proxy is kept on purpose over the shutdown, to show that it fails with a value and
    // a log line.
    m_server.Stop();
    IpcShutdown();
    KivPlatform::LogCapture log;
    EXPECT_EQ(first->GetClientId(), 0U) << "a dead proxy answers 0";
    EXPECT_TRUE(log.Contains("KivInterfaceProxy: call failed, code 1, status -1002", LOG_ERROR)) << log.Dump();

    // A new stub over the same service on the same path. Only a proxy fetched after the restart is
    // expected to work.
    sptr<IRemoteObject> stub(new KivInterfaceStub(m_service));
    ASSERT_TRUE(m_server.Start(m_path, [stub](uint32_t code, MessageParcel &data, MessageParcel &reply,
                                               MessageOption &option) { return stub->SendRequest(code, data, reply, option); }));
    sptr<IKivInterface> second = IKivInterface::Get(m_path);
    ASSERT_NE(second, nullptr);
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_EQ(second->GetVersion(major, minor), 0);
    EXPECT_EQ(minor, 65536U);
}
