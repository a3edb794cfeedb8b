// KivHdiService: client ids, request checks, registration through death recipients, and the
// ownership of client ids by calling connections.
#include <gtest/gtest.h>

#include <atomic>

#include "clients/kiv_client_ownership.h"
#include "clients/kiv_service_manager.h"
#include "engine/kiv_server.h"
#include "driver/kiv_hdi_service.h"
#include "ipc_runtime.h"
#include "ipc_skeleton.h"
#include "log_capture.h"
#include "common/service_test_support.h"

using KivServiceTest::FakeCallback;
using KivServiceTest::MakeCallback;
using KivServiceTest::Received;
using KivServiceTest::Request;
using ZeKivService::KivClientOwnership;
using ZeKivService::KivHdiService;
using ZeKivService::KivServiceManager;

namespace {
// IpcCallingScope takes these as the identity of a simulated caller; PEER_PID + 1 with another
// token stands for a second one.
constexpr pid_t PEER_PID = 4242;
constexpr uid_t PEER_UID = 1000;
// Ids are owned per connection token, so two different tokens mean two different owners even when
// the uid is the same.
constexpr uint64_t TOKEN_A = 11;
constexpr uint64_t TOKEN_B = 22;

// Fixture around one KivHdiService. The manager, the engine and the ownership table are singletons
// that outlive a test, so what a test leaves in them has to be cleared or it would show up in the
// next one.
class HdiService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before the service is created: several tests spell out ids 1 and 2, which holds
        // only when numbering starts afresh.
        ZeKivService::KivServiceManager::GetInstance().ResetState();
        // Connects the engine's answers to the manager, which looks up the client by id; this is
        // how a request sent with SendKivMsg ends up in a FakeCallback's Messages().
        ZeKivService::KivServer::GetInstance().SetClientSink(&ZeKivService::KivServiceManager::GetInstance());
        m_service = new KivHdiService();
    }
    void TearDown() override
    {
        // Sweeps a range of ids instead of tracking what a test registered. The result is ignored
        // because an absent id is normal here.
        for (uint32_t id = 0; id < 64; ++id) {
            (void)KivServiceManager::GetInstance().DeleteClient(id, true);
        }
        // Ownership is kept apart from the registrations, so deleting clients does not clear ids
        // that were obtained but never registered.
        KivClientOwnership::GetInstance().Clear();
    }
    // Asks the manager itself rather than the service, so a wrong return value from the service
    // cannot hide a leftover entry. The two output values are not needed.
    bool Registered(uint32_t id)
    {
        uint32_t f = 0;
        uint32_t d = 0;
        return KivServiceManager::GetInstance().GetClientInfo(id, f, d);
    }
    // The payload is 12 bytes and Request adds 12 more, which is why callers pass 24 as msgLen;
    // any other length would be refused as a mismatch.
    std::vector<uint8_t> Version() { return Request(0x1000, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}); }

    OHOS::sptr<KivHdiService> m_service;
    KivPlatform::LogCapture m_logs;
};

TEST_F(HdiService, ClientIdsCountFromOneAndVersionIsFixed)
{
    EXPECT_EQ(m_service->GetClientId(), 1u);
    EXPECT_EQ(m_service->GetClientId(), 2u);
    // Both start at 0, so the values expected below can only come from the call.
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_EQ(m_service->GetVersion(major, minor), 0);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 65536u);
    EXPECT_FALSE(m_service->IsProxy());
    EXPECT_EQ(m_service->GetDesc(), u"ohos.hdi.kiv.v1_0.IKivInterface");
}

// Each refusal has its own log text, because the return value is -1 for all of them and would not
// tell which check fired.
TEST_F(HdiService, SendKivMsgChecks)
{
    struct Case {
        const char *name;
        size_t size;
        uint32_t msgLen;
        int32_t ret;
        const char *log;
    };
    // Order and limits matter here. Size 0 with length 12 is also a mismatch, yet the empty check
    // must answer first. 65536 bytes is still accepted and 65537 is not; both pass equal lengths
    // so that only the size limit can decide. The last case shows that 0 means the request was
    // taken, not that a client exists.
    const Case cases[] = {
        {"empty", 0, 0, -1, "HDI - dataLen is zero"},
        {"empty_len_12", 0, 12, -1, "HDI - dataLen is zero"},
        {"mismatch", 10, 12, -1, "HDI - msgData.size[10] != msgLen[12]"},
        {"max", 65536, 65536, 0, nullptr},
        {"over_max", 65537, 65537, -1, "HDI - msgData.size[65537] > 64k"},
        {"unregistered_client", 24, 24, 0, nullptr},
    };
    for (const Case &c : cases) {
        // Without this, the line logged by "empty" would also satisfy "empty_len_12", which
        // expects the same text.
        m_logs.Clear();
        std::vector<uint8_t> msg(c.size, 0);
        // Nobody obtained id 77. The call still gets past the ownership check because it runs
        // outside an IpcCallingScope and so counts as made inside the host.
        EXPECT_EQ(m_service->SendKivMsg(77, msg, c.msgLen), c.ret) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(m_logs.Contains(c.log, LOG_ERROR)) << c.name << "\n" << m_logs.Dump();
        }
    }
}

// Walks one id through its life: two refused registrations, a good one, a request with its answer,
// and removal. The same id is used throughout, so a refusal must leave it usable.
TEST_F(HdiService, RegisterAndUnregister)
{
    uint32_t id = m_service->GetClientId();
    EXPECT_EQ(m_service->RegisterKivCallback(id, 1, nullptr), -1);
    EXPECT_TRUE(m_logs.Contains("HDI - RegisterKivCallback failed: KivCallback is invalid", LOG_ERROR));
    EXPECT_FALSE(Registered(id));

    OHOS::sptr<FakeCallback> cb = MakeCallback();
    // Makes attaching the death recipient fail. A client whose death could not be noticed must not
    // get an entry, as nothing would remove it later.
    cb->RemoteObj().failAdd = true;
    EXPECT_EQ(m_service->RegisterKivCallback(id, 1, cb), -1);
    EXPECT_TRUE(m_logs.Contains("RegisterKivCallback failed: AddPowerDeathRecipient failed", LOG_ERROR));
    EXPECT_FALSE(Registered(id));

    // Only the failure switch changes; the same callback and id now succeed, so the refusal above
    // left nothing in the way.
    cb->RemoteObj().failAdd = false;
    EXPECT_EQ(m_service->RegisterKivCallback(id, 1, cb), 0);
    EXPECT_TRUE(m_logs.Contains("HDI - RegisterKivCallback start", LOG_DEBUG));
    // Attached exactly once per registration.
    EXPECT_EQ(cb->RemoteObj().Attached(), 1u);
    EXPECT_TRUE(Registered(id));

    EXPECT_EQ(m_service->SendKivMsg(id, Version(), 24), 0);
    // The answer is already there when SendKivMsg returns, so no waiting is needed.
    ASSERT_EQ(cb->Messages().size(), 1u);

    EXPECT_EQ(m_service->UnregisterKivCallback(id), 0);
    EXPECT_TRUE(m_logs.Contains("HDI - UnregisterKivCallback start", LOG_INFO));
    // Unregistering must also detach the death recipient, or a later death would act on an id that
    // is no longer registered.
    EXPECT_EQ(cb->RemoteObj().Attached(), 0u);
    // The entry is gone, so a repeated call reports failure instead of succeeding silently.
    EXPECT_EQ(m_service->UnregisterKivCallback(id), -1);
    // Requests of an unregistered client are still accepted; their answers find nobody.
    EXPECT_EQ(m_service->SendKivMsg(id, Version(), 24), 0);
    // The 1 in the text is the id obtained at the top, the first one of this test.
    EXPECT_TRUE(m_logs.Contains("SendCnfMsg, clientId not found: 1", LOG_ERROR));
}

// The recipient is attached before the entry is stored, so a refusal by the full registry has to
// undo the attachment.
TEST_F(HdiService, FullRegistryRefusesAndDetaches)
{
    // Every round takes a new id; reusing one would replace its entry and the registry would never
    // fill up.
    for (uint32_t i = 0; i < ZeKivService::KIV_MAX_CLIENTS; ++i) {
        ASSERT_EQ(m_service->RegisterKivCallback(m_service->GetClientId(), 1, MakeCallback()), 0);
    }
    OHOS::sptr<FakeCallback> extra = MakeCallback();
    // The id is new and the callback is valid, so the registry's limit is the only reason left to
    // refuse.
    EXPECT_EQ(m_service->RegisterKivCallback(m_service->GetClientId(), 1, extra), -1);
    EXPECT_EQ(extra->RemoteObj().Attached(), 0u);
}

TEST_F(HdiService, DeadClientIsRemovedUnderItsId)
{
    // The first id is thrown away so that the client has id 2; a death handled under a fixed or
    // default id would then show.
    m_service->GetClientId();
    uint32_t id = m_service->GetClientId();
    OHOS::sptr<FakeCallback> cb = MakeCallback();
    ASSERT_EQ(m_service->RegisterKivCallback(id, 1, cb), 0);
    // No unregister call follows: the death notice alone has to remove the entry, and under the
    // right id.
    cb->RemoteObj().Die();
    EXPECT_TRUE(m_logs.Contains("HDI - client died, clientId: 2", LOG_INFO));
    EXPECT_TRUE(m_logs.Contains("DeleteClient success, clientId: 2", LOG_INFO));
    EXPECT_FALSE(Registered(id));
    // Once the remote object is dead, the service does not try to remove the recipient from it.
    EXPECT_EQ(cb->RemoteObj().removes, 0);
}

// Registering an id again replaces its callback. From then on only the death of the new callback
// may delete the entry.
TEST_F(HdiService, DeathOfAReplacedCallbackKeepsTheNewRegistration)
{
    uint32_t id = m_service->GetClientId();
    OHOS::sptr<FakeCallback> first = MakeCallback();
    OHOS::sptr<FakeCallback> second = MakeCallback();
    ASSERT_EQ(m_service->RegisterKivCallback(id, 1, first), 0);
    ASSERT_EQ(m_service->RegisterKivCallback(id, 1, second), 0);
    // Replacing the entry detached the recipient from the old callback.
    EXPECT_EQ(first->RemoteObj().Attached(), 0u);
    first->RemoteObj().Die();
    EXPECT_TRUE(Registered(id));
    // A notice already on its way when the entry was replaced is ignored as well.
    KivHdiService::ClientDeathRecipient late(OHOS::wptr<KivHdiService>(m_service), id);
    // This recipient carries the right id but is not the one of the current registration, so a
    // matching id alone must not be enough to delete the entry.
    late.OnRemoteDied(nullptr);
    EXPECT_TRUE(Registered(id));
    // Shows the other side: the death of the current callback still removes the entry.
    second->RemoteObj().Die();
    EXPECT_FALSE(Registered(id));
}

// Caller A obtains an id, caller B tries every call that takes one, then A uses it normally.
// Ownership is decided by the connection that called GetClientId.
TEST_F(HdiService, ClientIdsBelongToTheCallerThatObtainedThem)
{
    uint32_t idA = 0;
    {
        // Calls inside this block appear to come from connection TOKEN_A; when the scope ends,
        // calls count as made by the host itself again.
        OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A);
        idA = m_service->GetClientId();
    }
    OHOS::sptr<FakeCallback> cbA = MakeCallback();
    OHOS::sptr<FakeCallback> cbB = MakeCallback();
    {
        // Pid and token differ from caller A while the uid is the same, so sharing a uid does not
        // give access to the id.
        OHOS::IpcCallingScope scope(PEER_PID + 1, PEER_UID, TOKEN_B);
        struct Case {
            const char *func;
            int32_t ret;
        };
        // The three calls run while the table is filled, from top to bottom, so their log lines
        // exist before the loop checks them.
        const Case cases[] = {
            {"RegisterKivCallback", m_service->RegisterKivCallback(idA, 1, cbB)},
            {"SendKivMsg", m_service->SendKivMsg(idA, Version(), 24)},
            {"UnregisterKivCallback", m_service->UnregisterKivCallback(idA)},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(c.ret, -1) << c.func;
            // With idA 1, the text ends in "clientId 1 belongs to another caller, pid: 4243": the
            // pid is that of the refused caller, not of the owner.
            std::string log = std::string("HDI - ") + c.func + " failed: clientId " + std::to_string(idA) +
                              " belongs to another caller, pid: " + std::to_string(PEER_PID + 1);
            EXPECT_TRUE(m_logs.Contains(log, LOG_ERROR)) << log << "\n" << m_logs.Dump();
        }
        // An id nobody obtained is refused too.
        EXPECT_EQ(m_service->SendKivMsg(999, Version(), 24), -1);
    }
    EXPECT_FALSE(Registered(idA));
    // The refusal comes without leaving a death recipient on the callback that B offered.
    EXPECT_EQ(cbB->RemoteObj().Attached(), 0u);
    {
        OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A);
        // B's attempts, including the one to unregister, have not taken the id away from its
        // owner.
        EXPECT_EQ(m_service->RegisterKivCallback(idA, 1, cbA), 0);
        EXPECT_EQ(m_service->SendKivMsg(idA, Version(), 24), 0);
    }
    EXPECT_EQ(cbA->Messages().size(), 1u);
    // Calls made inside the host are trusted.
    EXPECT_EQ(m_service->SendKivMsg(idA, Version(), 24), 0);
    EXPECT_EQ(cbA->Messages().size(), 2u);
    EXPECT_EQ(m_service->UnregisterKivCallback(idA), 0);
}

TEST_F(HdiService, ClosedConnectionRemovesEveryRegistrationItOwns)
{
    std::vector<uint32_t> ids;
    std::vector<OHOS::sptr<FakeCallback>> callbacks;
    {
        OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A);
        // Two ids get registered and a third is only obtained below, which gives the counts of 3
        // ids and 2 registrations.
        for (int i = 0; i < 2; ++i) {
            ids.push_back(m_service->GetClientId());
            callbacks.push_back(MakeCallback());
            ASSERT_EQ(m_service->RegisterKivCallback(ids.back(), 1, callbacks.back()), 0);
        }
        (void)m_service->GetClientId();
    }
    EXPECT_EQ(KivClientOwnership::GetInstance().IdCount(), 3u);
    EXPECT_EQ(KivClientOwnership::GetInstance().RegisteredCount(), 2u);
    // TOKEN_B owns nothing here, so its close must not touch the entries of TOKEN_A.
    KivHdiService::OnConnectionClosed(TOKEN_B);
    EXPECT_TRUE(Registered(ids[0]) && Registered(ids[1])) << "another connection's close leaves them";
    KivHdiService::OnConnectionClosed(TOKEN_A);
    for (uint32_t id : ids) {
        EXPECT_FALSE(Registered(id)) << id;
        EXPECT_TRUE(m_logs.Contains("HDI - client connection closed, clientId: " + std::to_string(id), LOG_INFO));
    }
    // The id that was never registered is forgotten as well, and the connection's own record goes
    // with its last ids.
    EXPECT_EQ(KivClientOwnership::GetInstance().IdCount(), 0u);
    EXPECT_EQ(KivClientOwnership::GetInstance().ConnectionCount(), 0u);
}

// A client can vanish after its registration has begun. Both ways must end in -1 with neither an
// entry nor an ownership mark, because no later notice would clean them up.
TEST_F(HdiService, ClientGoneWhileRegisteringLeavesNoEntry)
{
    struct Case {
        const char *name;
        bool dieOnAttach;
        bool connectionOpen;
    };
    // In the first case the callback dies as the recipient is attached while the connection stays
    // open; in the second the callback is fine but the connection is already marked closed. Each
    // case thus relies on one check alone.
    const Case cases[] = {
        {"callback dies between attach and store", true, true},
        {"connection closes before the entry is kept", false, false},
    };
    for (const Case &c : cases) {
        uint32_t id = 0;
        // Passed to the scope by address, so the service sees the current state of the connection
        // during the call. It starts true to let the id be obtained normally.
        std::atomic<bool> open {true};
        {
            OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A, &open);
            id = m_service->GetClientId();
        }
        OHOS::sptr<FakeCallback> cb = MakeCallback();
        cb->RemoteObj().dieOnAttach = c.dieOnAttach;
        // Set between obtaining the id and registering, so ownership is in place and only the
        // registration meets the closed connection.
        open.store(c.connectionOpen);
        {
            OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A, &open);
            EXPECT_EQ(m_service->RegisterKivCallback(id, 1, cb), -1) << c.name;
        }
        EXPECT_FALSE(Registered(id)) << c.name;
        // The log is not cleared between the cases; the id at the end of the text tells them
        // apart.
        EXPECT_TRUE(m_logs.Contains("RegisterKivCallback failed: client gone while registering, clientId: " +
                                        std::to_string(id),
                                    LOG_ERROR))
            << c.name << "\n" << m_logs.Dump();
        EXPECT_EQ(KivClientOwnership::GetInstance().RegisteredCount(), 0u) << c.name;
        // Both cases use the same token, so the id of this one is dropped before the next begins.
        KivHdiService::OnConnectionClosed(TOKEN_A);
    }
}

TEST_F(HdiService, RegisteredIdStaysOwnedWhateverOthersObtain)
{
    uint32_t id = 0;
    OHOS::sptr<FakeCallback> cb = MakeCallback();
    {
        OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A);
        id = m_service->GetClientId();
        ASSERT_EQ(m_service->RegisterKivCallback(id, 1, cb), 0);
        // Twice the limit of one connection: were registered ids counted like the others, the
        // first id would be pushed out here.
        for (size_t i = 0; i < 2 * KivClientOwnership::MAX_IDS_PER_CONNECTION; ++i) {
            (void)m_service->GetClientId();
        }
    }
    // Many other connections, each obtaining an id.
    for (uint64_t token = 100; token < 100 + 2 * OHOS::IpcServer::DEFAULT_MAX_CONNECTIONS; ++token) {
        // Tokens start at 100, clear of TOKEN_A, and each is a new connection. Their number
        // exceeds the default connection limit, so a table bounded by connections would have lost
        // the owner.
        OHOS::IpcCallingScope scope(PEER_PID + 1, PEER_UID, token);
        (void)m_service->GetClientId();
    }
    {
        OHOS::IpcCallingScope scope(PEER_PID, PEER_UID, TOKEN_A);
        EXPECT_EQ(m_service->SendKivMsg(id, Version(), 24), 0) << m_logs.Dump();
        EXPECT_EQ(cb->Messages().size(), 1u);
        EXPECT_EQ(m_service->UnregisterKivCallback(id), 0);
        EXPECT_EQ(m_service->SendKivMsg(id, Version(), 24), 0) << "still owned after unregistering";
    }
    EXPECT_EQ(KivClientOwnership::GetInstance().RegisteredCount(), 0u);
}

// Checks the ownership table without a service. Only ids that were obtained but not registered
// count against the limit, and the oldest of them goes first.
TEST(ClientOwnership, OnlyUnregisteredIdsAreBounded)
{
    KivClientOwnership &own = KivClientOwnership::GetInstance();
    KivPlatform::LogCapture logs;
    // No fixture clears the singleton here, so the test does so at its start and at its end.
    own.Clear();
    // Left empty, since only the bookkeeping is exercised and no remote object is involved.
    OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> recipient;
    own.Record(TOKEN_A, 1);
    ASSERT_TRUE(own.MarkRegistered(TOKEN_A, 1, recipient));
    uint32_t id = 2;
    // Records MAX_IDS_PER_CONNECTION + 3 ids starting at 2, three too many, so 2, 3 and 4 are
    // forgotten. The registered id 1 comes on top, hence the limit plus one below.
    for (size_t i = 0; i < KivClientOwnership::MAX_IDS_PER_CONNECTION + 3; ++i) {
        own.Record(TOKEN_A, id++);
    }
    EXPECT_EQ(own.IdCount(), KivClientOwnership::MAX_IDS_PER_CONNECTION + 1);
    EXPECT_TRUE(own.IsOwner(TOKEN_A, 1)) << "the registered id is kept";
    EXPECT_FALSE(own.IsOwner(TOKEN_A, 2));
    // The loop increments id after using it, so id - 1 is the last one recorded.
    EXPECT_TRUE(own.IsOwner(TOKEN_A, id - 1));
    EXPECT_TRUE(logs.Contains("HDI - too many client ids on one connection, forgetting clientId: 2", LOG_WARN));
    EXPECT_FALSE(own.MarkRegistered(TOKEN_B, 5, recipient)) << "an id of another connection";

    // A reissued id (after the counter wrapped) belongs to its new caller only.
    own.Record(TOKEN_B, id - 1);
    EXPECT_FALSE(own.IsOwner(TOKEN_A, id - 1));
    EXPECT_TRUE(own.IsOwner(TOKEN_B, id - 1));
    // Returns only the registered ids, here just id 1, since those have entries left to remove;
    // the unregistered ones are simply dropped.
    auto registrations = own.DropConnection(TOKEN_A);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].first, 1u);
    // This id had moved to TOKEN_B, so dropping its former connection must not take it along.
    EXPECT_TRUE(own.IsOwner(TOKEN_B, id - 1));
    own.Clear();
}
} // namespace
