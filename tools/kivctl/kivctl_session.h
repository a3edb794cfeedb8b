#ifndef KIV_TOOLS_KIVCTL_SESSION_H
#define KIV_TOOLS_KIVCTL_SESSION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

namespace Kivctl {

enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_BAD_ARGS = 1,
    EXIT_UNREACHABLE = 2,
    EXIT_REFUSED = 3,
};

// Receives the service's messages and hands each one, as an output line, to the sink.
class KivctlCallback : public OHOS::HDI::Kiv::V1_0::IKivCallback {
public:
    using Sink = std::function<void(const std::string &line)>;
    explicit KivctlCallback(Sink sink) : m_sink(std::move(sink)) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override;
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override;

private:
    Sink m_sink;
};

// One client of the service: an id, a registered callback, requests, and the wait for answers.
class Session {
public:
    explicit Session(std::function<void(const std::string &)> out);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects, obtains a client id and registers with mask; an ExitStatus, with error set.
    int Open(const std::string &socketPath, uint32_t mask, std::string &error);
    // EXIT_OK when the service took the request; EXIT_UNREACHABLE when the call failed.
    int Send(const std::vector<uint8_t> &msg, std::string &error);
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> Service() const { return m_service; }
    uint32_t ClientId() const { return m_clientId; }
    // Waits until count messages arrived (count < 0: the whole wait) or waitSeconds passed,
    // or Interrupt() was called.
    void Wait(int count, double waitSeconds);
    void Interrupt();
    // Messages beyond limit (when >= 0) are answered but not printed.
    void SetLimit(int limit) { m_limit.store(limit); }
    size_t Received() const { return m_received.load(); }
    void Close();

private:
    void Deliver(const std::string &line);

    std::function<void(const std::string &)> m_out;
    OHOS::sptr<OHOS::HDI::Kiv::V1_0::IKivInterface> m_service;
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
