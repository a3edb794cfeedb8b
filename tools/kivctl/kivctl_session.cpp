#include "kivctl_session.h"

#include <chrono>

#include "ipc_runtime.h"
#include "kivctl_message.h"

namespace Kivctl {

int32_t KivctlCallback::OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    m_sink(FormatCallbackLine("ctrl", msgData, msgLen));
    return 0;
}

int32_t KivctlCallback::OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen)
{
    m_sink(FormatCallbackLine("data", msgData, msgLen));
    return 0;
}

Session::Session(std::function<void(const std::string &)> out) : m_out(std::move(out)) {}

Session::~Session()
{
    Close();
}

int Session::Open(const std::string &socketPath, uint32_t mask, std::string &error)
{
    m_service = OHOS::HDI::Kiv::V1_0::IKivInterface::Get(socketPath);
    if (m_service == nullptr) {
        error = "service not reachable at " + socketPath;
        return EXIT_UNREACHABLE;
    }
    m_clientId = m_service->GetClientId();
    if (m_clientId == 0) {
        error = "no client id from the service at " + socketPath;
        return EXIT_UNREACHABLE;
    }
    m_callback = new (std::nothrow) KivctlCallback([this](const std::string &line) { Deliver(line); });
    if (m_callback == nullptr) {
        error = "out of memory";
        return EXIT_UNREACHABLE;
    }
    int32_t ret = m_service->RegisterKivCallback(m_clientId, mask, m_callback);
    if (ret == -1) {
        error = "registration refused by the service (client id " + std::to_string(m_clientId) + ")";
        return EXIT_REFUSED;
    }
    if (ret != 0) {
        error = "registration failed: status " + std::to_string(ret);
        return EXIT_UNREACHABLE;
    }
    m_registered = true;
    return EXIT_OK;
}

int Session::Send(const std::vector<uint8_t> &msg, std::string &error)
{
    int32_t ret = m_service->SendKivMsg(m_clientId, msg, static_cast<uint32_t>(msg.size()));
    if (ret == 0) {
        return EXIT_OK;
    }
    if (ret == -1) {
        // The service was reached and refused the request; its log says why.
        error = "request refused by the service";
        return EXIT_OK;
    }
    error = "request failed: status " + std::to_string(ret);
    return EXIT_UNREACHABLE;
}

void Session::Deliver(const std::string &line)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int limit = m_limit.load();
        if (limit >= 0 && m_received.load() >= static_cast<size_t>(limit)) {
            return;
        }
        m_out(line);
        m_received.fetch_add(1);
    }
    m_cv.notify_all();
}

void Session::Wait(int count, double waitSeconds)
{
    if (count == 0) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_interrupted.load() && (count < 0 || m_received.load() < static_cast<size_t>(count))) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            break;
        }
        m_cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

// Safe in a signal handler: the waiting loop looks at the flag every 100 ms.
void Session::Interrupt()
{
    m_interrupted.store(true);
}

void Session::Close()
{
    if (m_registered && m_service != nullptr) {
        (void)m_service->UnregisterKivCallback(m_clientId);
    }
    m_registered = false;
    bool connected = m_service != nullptr;
    m_service = nullptr;
    m_callback = nullptr;
    if (connected) {
        // Closes the connection and stops the IPC threads before the process tears down.
        OHOS::IpcShutdown();
    }
}

} // namespace Kivctl
