#ifndef KIV_CLIENTS_KIV_SERVICE_MANAGER_H
#define KIV_CLIENTS_KIV_SERVICE_MANAGER_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/kiv_client_sink.h"
#include "v1_0/kiv_client_msg.h"
#include "iremote_object.h"
#include "refbase.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/kiv_client_msg.h"

namespace ZeKivService {

// One registered client.
struct KivClientInfo {
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> callback;
    OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> deathRecipient;
    // The object the recipient watches, held so that the same object is detached from.
    OHOS::sptr<OHOS::IRemoteObject> remote;
    uint32_t funcFilter = 0;
    uint32_t dataFormat = 0;
    // The connection that registered it (remote registrations only).
    bool remoteOwner = false;
    uint64_t ownerToken = 0;
    // The registering process (this process for local registrations).
    int32_t pid = 0;
};

// One registered client as the service status shows it.
struct KivClientStatus {
    uint32_t clientId = 0;
    uint32_t funcFilter = 0;
    uint32_t dataFormat = 0;
    int32_t pid = 0;
    bool remote = false;
};

// At most this many clients are registered at once (a 34th is refused).
constexpr size_t KIV_MAX_CLIENTS = 33;

// The registry of connected clients, and the framing and delivery of every client message; the
// engine's client sink.
class KivServiceManager : public KivClientSink {
public:
    static KivServiceManager &GetInstance();

    bool RegisterService();
    void StopService();

    // The recipient must already watch the callback's remote object; the registry detaches it
    // when the entry goes or is overwritten.
    bool AddClient(uint32_t clientId, uint32_t funcFilter, const OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> &callback,
                   const OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> &recipient);
    // isDied: called from a death notice, nothing is detached. With diedRecipient set only the
    // entry that recipient watches is removed (a late notice must not remove a newer registration).
    bool DeleteClient(uint32_t clientId, bool isDied,
                      const OHOS::IRemoteObject::DeathRecipient *diedRecipient = nullptr);
    bool GetClientInfo(uint32_t clientId, uint32_t &funcFilter, uint32_t &dataFormat) override;
    size_t ClientCount();
    // The registered clients by id (kiv_service_manager_status.cpp).
    std::vector<KivClientStatus> ClientStatus();
    // Payload of a 0x1001 request: KitFlag, then the format word at offset 8.
    void ProcDataFormatReq(uint32_t clientId, const uint8_t *payload, uint32_t length) override;
    bool CheckDataFilter(uint32_t dataFilter, uint32_t funcFilter) override;
    // Removes every client, detaching its recipient (tests and fuzzers reuse one registry).
    void ResetState();

    // A request accepted by SendKivMsg: head + payload, length bytes in all.
    void PreProcReqMsg(uint32_t clientId, const uint8_t *msg, uint32_t length);
    // A control message of the modem-log library for clientId.
    void PostProcCnfMsg(uint32_t clientId, const uint8_t *msg, uint32_t length);

    // The record bytes are only read; JSON length fields are written into the pack.
    bool SendCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length,
                    const std::string &json = std::string()) override;
    bool SendIndMsg(uint32_t msgId, uint32_t dataFilter, const uint8_t *msg, uint32_t length,
                    const std::string &json = std::string()) override;
    bool SendNotifyMsg(uint32_t msgId, const uint8_t *msg, uint32_t length) override;
    bool SendAmcMsg(const uint8_t *data, uint32_t length) override;

    // On return length holds the length reported to the client with the pack.
    void FillMsgPack(std::vector<uint8_t> &pack, uint32_t msgId, const uint8_t *msg, uint32_t &length,
                     const std::string &json);
    void FillGroupMsgPack(const std::string &json, const ZeMsgPacket &head, std::vector<uint8_t> &pack,
                          const uint8_t *msg, uint32_t &length);

    KivServiceManager(const KivServiceManager &) = delete;
    KivServiceManager &operator=(const KivServiceManager &) = delete;

private:
    KivServiceManager() = default;
    ~KivServiceManager() override = default;

    // A callback handed out for one delivery; the registry lock is not held while it runs.
    using InFlight = std::multimap<uint32_t, std::thread::id>;
    struct Delivery {
        OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivCallback> callback;
        InFlight::iterator ticket;
    };
    // With m_mutex held: hands out the callback of info and notes the delivery as in flight.
    Delivery HandOut(uint32_t clientId, const KivClientInfo &info);
    // The callback returned: drops the reference and wakes a removal waiting for it.
    void Returned(Delivery &delivery);
    std::vector<uint32_t> ClientIds();
    // Waits (at most the IPC call wait) until no delivery handed to clientId is still running,
    // except one this thread is inside and, when the client removes itself, its own.
    void WaitDeliveries(uint32_t clientId, bool selfRemoval);
    bool DeliverCnfMsg(uint32_t clientId, uint32_t msgId, const uint8_t *msg, uint32_t length, const std::string &json);
    // Erases the entry under m_mutex; false when there is none (or a newer registration holds it).
    bool DeleteEntry(uint32_t clientId, bool isDied, const OHOS::IRemoteObject::DeathRecipient *diedRecipient,
                     bool &stopAmc, bool &selfRemoval);
    static bool AnyAmcClient(const std::map<uint32_t, KivClientInfo> &clients);
    static void DetachRecipient(const KivClientInfo &info);
    void UpdateAmcReport(bool start, bool stop);

    // Serialises starting and stopping the AMC report thread; taken before m_mutex and held
    // while the thread starts or stops, so that the thread itself can still deliver.
    std::mutex m_amcMutex;
    std::mutex m_mutex;
    std::map<uint32_t, KivClientInfo> m_clients;
    InFlight m_inFlight;
    std::condition_variable m_returnedCv;
};

} // namespace ZeKivService

#endif
