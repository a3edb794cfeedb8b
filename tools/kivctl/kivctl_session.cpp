/*
 * Runs one client's dealings with the service over IPC: Open connects, obtains a client id and
 * registers a callback, Send passes requests on, and Wait blocks until something ends the wait.
 * Incoming messages go from the callback's sink into Deliver, which prints them and updates the
 * counter and flag that Wait examines under the same mutex. AwaitAnswersTo and SetLimit belong
 * before Send, because an answer may be delivered as soon as the request is out. Close undoes the
 * registration and the connection, and the destructor runs it too.
 */
#include "kivctl_session.h"

#include <chrono>

#include "ipc_runtime.h"
#include "kivctl_answers.h"

namespace Kivctl {
namespace {
constexpr auto POLL_STEP = std::chrono::milliseconds(100);

// Marks the session's connection lost when the service's process or socket goes.
class LossRecipient : public OHOS::IRemoteObject::DeathRecipient {
public:
    explicit LossRecipient(std::shared_ptr<std::atomic<bool>> lost) : m_lost(std::move(lost)) {}
    void OnRemoteDied(const OHOS::wptr<OHOS::IRemoteObject> &) override { m_lost->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> m_lost;
};
} // namespace

int32_t KivctlCallback::OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    // msgLen travels beside the bytes as received; it is not compared with msgData.size() here.
    m_sink(Message {"ctrl", msgData, msgLen});
    return 0;
}

int32_t KivctlCallback::OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    m_sink(Message {"data", msgData, msgLen});
    return 0;
}

Session::Session(Format format, std::function<void(const std::string &)> out)
    : m_format(std::move(format)), m_out(std::move(out))
{
}

Session::~Session()
{
    Close();
}

bool Session::WatchConnection(const std::string &socketPath)
{
    // The proxy shares the interface's connection: its death is the service's.
    m_remote = OHOS::IpcClient::Connect(socketPath);
    m_deathRecipient = new (std::nothrow) LossRecipient(m_lost);
    return m_remote != nullptr && m_deathRecipient != nullptr && m_remote->AddDeathRecipient(m_deathRecipient);
}

int Session::Connect(const std::string &socketPath, std::string &error)
{
    m_service = OHOS::HDI::Kiv::V1_0::IKivInterface::Get(socketPath);
    if (m_service == nullptr || !WatchConnection(socketPath)) {
        error = "service not reachable at " + socketPath;
        return EXIT_UNREACHABLE;
    }
    return EXIT_OK;
}

int Session::Open(const std::string &socketPath, uint32_t mask, std::string &error)
{
    int status = Connect(socketPath, error);
    if (status != EXIT_OK) {
        return status;
    }
    m_clientId = m_service->GetClientId();
    // Id 0 counts as "no id", so registration is not attempted with it.
    if (m_clientId == 0) {
        error = "no client id from the service at " + socketPath;
        return EXIT_UNREACHABLE;
    }
    m_callback = new (std::nothrow) KivctlCallback([this](Message &&message) { Deliver(std::move(message)); });
    if (m_callback == nullptr) {
        error = "out of memory";
        return EXIT_UNREACHABLE;
    }
    int32_t ret = m_service->RegisterKivCallback(m_clientId, mask, m_callback);
    // -1 is the service's own refusal and gets its own exit status; other non-zero values are
    // treated as a failed call.
    if (ret == -1) {
        error = "registration refused by the service (client id " + std::to_string(m_clientId) +
                "; it serves 33 clients at most)";
        return EXIT_REFUSED;
    }
    if (ret != 0) {
        error = "registration failed: status " + std::to_string(ret);
        return EXIT_UNREACHABLE;
    }
    // Set after success alone, so that Close does not unregister a client whose registration
    // failed.
    m_registered = true;
    return EXIT_OK;
}

void Session::AwaitAnswersTo(uint16_t requestId)
{
    // Widened to int, which leaves -1 free to mean "none awaited" while 0 to 65535 stay usable as
    // ids.
    m_awaited.store(requestId);
}

int Session::Send(const std::vector<uint8_t> &msg, std::string &error)
{
    int32_t ret = m_service->SendKivMsg(m_clientId, msg, static_cast<uint32_t>(msg.size()));
    if (ret == 0) {
        return EXIT_OK;
    }
    if (ret == -1) {
        // The service was reached and refused the request; its log (kiv_host's stderr) says why.
        error = "request refused by the service (see its log)";
        return EXIT_OK;
    }
    error = "request failed: status " + std::to_string(ret);
    return EXIT_UNREACHABLE;
}

void Session::Deliver(Message &&message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int awaited = m_awaited.load();
        // Tested before the limit, so a final answer ends Wait even when it is too late to be
        // printed.
        if (awaited >= 0 && IsFinalAnswer(static_cast<uint16_t>(awaited), message.data)) {
            m_final.store(true);
        }
        int limit = m_limit.load();
        // With limit 2, the third message is neither printed nor counted. This return skips the
        // notify, but Wait still sees m_final at its next poll.
        if (limit >= 0 && m_received.load() >= static_cast<size_t>(limit)) {
            return;
        }
        // Printing under the mutex keeps the output of concurrent messages apart; m_format and
        // m_out must therefore not call Wait.
        m_out(m_format(message));
        m_received.fetch_add(1);
    }
    m_cv.notify_all();
}

WaitEnd Session::Wait(int count, double waitSeconds)
{
    using Clock = std::chrono::steady_clock;
    bool limited = waitSeconds > 0;
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        // Comes first so that a complete result wins over an interrupt, loss or timeout noticed in
        // the same pass. A count of 0 returns at once.
        if ((count >= 0 && m_received.load() >= static_cast<size_t>(count)) || m_final.load()) {
            return WaitEnd::DONE;
        }
        if (m_interrupted.load()) {
            return WaitEnd::INTERRUPTED;
        }
        if (m_lost->load()) {
            return WaitEnd::SERVICE_LOST;
        }
        Clock::time_point now = Clock::now();
        if (limited && now >= deadline) {
            return WaitEnd::TIMEOUT;
        }
        // Interrupt and the death recipient set their flags without notifying m_cv, hence the
        // short steps. With a 0.25 s limit the wakes come at about 100, 200 and 250 ms.
        Clock::time_point until = now + POLL_STEP;
        m_cv.wait_until(lock, limited ? std::min(deadline, until) : until);
    }
}

// Safe in a signal handler: the waiting loop looks at the flag every 100 ms.
void Session::Interrupt()
{
    m_interrupted.store(true);
}

void Session::Close()
{
    if (m_remote != nullptr && m_deathRecipient != nullptr) {
        (void)m_remote->RemoveDeathRecipient(m_deathRecipient);
    }
    // Skipped once the service is lost, as there is no one left to take the call.
    if (m_registered && m_service != nullptr && !m_lost->load()) {
        (void)m_service->UnregisterKivCallback(m_clientId);
    }
    m_registered = false;
    // Remembered before the pointers are cleared; a second Close finds them null and does nothing
    // more.
    bool connected = m_service != nullptr;
    m_service = nullptr;
    m_remote = nullptr;
    m_deathRecipient = nullptr;
    m_callback = nullptr;
    if (connected) {
        // Closes the connection and stops the IPC threads before the process tears down.
        OHOS::IpcShutdown();
    }
}

} // namespace Kivctl
