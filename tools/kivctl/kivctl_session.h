#ifndef KIV_TOOLS_KIVCTL_SESSION_H
#define KIV_TOOLS_KIVCTL_SESSION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iremote_object.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

namespace Kivctl {

enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_BAD_ARGS = 1,
    EXIT_UNREACHABLE = 2,
    EXIT_REFUSED = 3,
    // A request that kivctl knows the answers of got none within --wait.
    EXIT_NO_ANSWER = 4,
};

// One message from the service as the callback received it.
struct Message {
    std::string callback; // "ctrl" or "data"
    std::vector<uint8_t> data;
    uint32_t msgLen = 0;
};

// How a wait ended.
enum class WaitEnd { DONE, TIMEOUT, INTERRUPTED, SERVICE_LOST };

// Receives the service's messages and hands each one to the sink.
class KivctlCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    using Sink = std::function<void(Message &&message)>;
    explicit KivctlCallback(Sink sink) : m_sink(std::move(sink)) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override;
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override;

private:
    Sink m_sink;
};

// One client of the service: an id, a registered callback, requests, and the wait for answers.
class Session {
public:
    // format turns a message into its printed text; out prints it.
    using Format = std::function<std::string(const Message &)>;
    Session(Format format, std::function<void(const std::string &)> out);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects, obtains a client id and registers with mask; an ExitStatus, with error set.
    int Open(const std::string &socketPath, uint32_t mask, std::string &error);
    // Connects only: no client id, no callback (the interface version needs neither).
    int Connect(const std::string &socketPath, std::string &error);
    // From now on a final answer to a request of this id ends Wait (kivctl_answers.h).
    void AwaitAnswersTo(uint16_t requestId);
    // EXIT_OK when the service took the request; EXIT_UNREACHABLE when the call failed.
    int Send(const std::vector<uint8_t> &msg, std::string &error);
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> Service() const { return m_service; }
    uint32_t ClientId() const { return m_clientId; }
    // Waits until count messages arrived (count < 0: no count) or the final answer arrived, or
    // waitSeconds passed (0: no limit), Interrupt() was called or the service went away.
    WaitEnd Wait(int count, double waitSeconds);
    bool FinalAnswerArrived() const { return m_final.load(); }
    void Interrupt();
    // Messages beyond limit (when >= 0) are answered but not printed.
    void SetLimit(int limit) { m_limit.store(limit); }
    size_t Received() const { return m_received.load(); }
    void Close();

private:
    void Deliver(Message &&message);
    bool WatchConnection(const std::string &socketPath);

    Format m_format;
    std::function<void(const std::string &)> m_out;
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> m_service;
    OHOS::sptr<OHOS::IRemoteObject> m_remote;
    OHOS::sptr<OHOS::IRemoteObject::DeathRecipient> m_deathRecipient;
    // Set on the death-notification thread; shared so the recipient may outlive the session.
    std::shared_ptr<std::atomic<bool>> m_lost = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> m_awaited {-1};
    std::atomic<bool> m_final {false};
    OHOS::sptr<KivctlCallback> m_callback;
    uint32_t m_clientId = 0;
    bool m_registered = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<size_t> m_received {0};
    std::atomic<bool> m_interrupted {false};
    std::atomic<int> m_limit {-1};
};

} // namespace Kivctl

#endif
