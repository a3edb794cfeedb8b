/*
 * Builds the one-line answers of the admin socket and the line printed at start. Each status or
 * degraded query asks the driver afresh for its JSON text, parses it without exceptions and falls
 * back to "driver status unavailable" when that gives no object. The full status then adds the
 * host's own values to the driver's object, while capture requests act on the shared HostCapture.
 */
#include "host/kiv_host_status.h"

#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace {
// Compared for equality with the driver's reason, so a change of wording there would end the
// waiting in StartLine.
constexpr const char *SWITCH_PENDING = "CHR switch on not confirmed by the modem";
constexpr int START_POLL_MS = 50;

// Paths are bytes: anything that is not UTF-8 is replaced rather than thrown on.
std::string Line(const nlohmann::json &value)
{
    // Indent -1 gives compact output and newlines inside strings are escaped, so the one added
    // here is the only one and ends the answer.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
} // namespace

// Keeps a reference to capture, which must outlive this object. Uptime counts from this
// construction, on a clock that wall time changes do not move.
HostStatus::HostStatus(StatusFunc statusJson, HostCapture &capture, std::string serviceSocket,
                       std::string adminSocket)
    : m_statusJson(statusJson), m_capture(capture), m_serviceSocket(std::move(serviceSocket)),
      m_adminSocket(std::move(adminSocket)), m_start(std::chrono::steady_clock::now())
{
}

std::string HostStatus::DriverJson()
{
    if (m_statusJson == nullptr) {
        return std::string();
    }
    std::string text(4096, '\0');
    int need = m_statusJson(&text[0], text.size());
    // The driver returns the length without the terminator, as snprintf does. A result of 4096
    // does not fit the first buffer, so the second call gets 4097 bytes.
    if (need >= 0 && static_cast<size_t>(need) >= text.size()) {
        text.assign(static_cast<size_t>(need) + 1, '\0');
        need = m_statusJson(&text[0], text.size());
    }
    // The text can grow between the two calls; a result that still does not fit is dropped rather
    // than returned cut off.
    if (need < 0 || static_cast<size_t>(need) >= text.size()) {
        return std::string();
    }
    text.resize(static_cast<size_t>(need));
    return text;
}

std::vector<std::string> HostStatus::Degraded()
{
    // An empty DriverJson result fails to parse and comes back as discarded, not as an exception.
    nlohmann::json driver = nlohmann::json::parse(DriverJson(), nullptr, false);
    if (driver.is_discarded() || !driver.is_object()) {
        return {"driver status unavailable"};
    }
    std::vector<std::string> out;
    for (const auto &reason : driver.value("degraded", nlohmann::json::array())) {
        if (reason.is_string()) {
            out.push_back(reason.get<std::string>());
        }
    }
    return out;
}

std::string HostStatus::StartLine(int waitMs)
{
    std::vector<std::string> degraded = Degraded();
    // The modem confirms the switch shortly after the start; a pending confirmation alone is
    // waited for a little before the service is called degraded.
    for (int waited = 0; waited < waitMs && degraded.size() == 1 && degraded[0] == SWITCH_PENDING;
         waited += START_POLL_MS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(START_POLL_MS));
        degraded = Degraded();
    }
    std::string line = "serving on " + m_serviceSocket;
    for (const std::string &reason : degraded) {
        line += "; " + reason;
    }
    return line;
}

std::string HostStatus::Status()
{
    nlohmann::json status = nlohmann::json::parse(DriverJson(), nullptr, false);
    if (status.is_discarded() || !status.is_object()) {
        status = nlohmann::json::object();
        status["degraded"] = {"driver status unavailable"};
    }
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start);
    // Written after the driver's fields, so the host's values win where a key is the same.
    status["uptime_s"] = up.count();
    status["pid"] = static_cast<int>(getpid());
    status["service_socket"] = m_serviceSocket;
    status["admin_socket"] = m_adminSocket;
    nlohmann::json capture = {{"enabled", m_capture.IsOpen()}};
    if (m_capture.IsOpen()) {
        capture["file"] = m_capture.Path();
        capture["active"] = m_capture.IsActive();
        capture["records"] = m_capture.Records();
        capture["write_errors"] = m_capture.WriteErrors();
    }
    status["capture"] = capture;
    return Line(status);
}

std::string HostStatus::Capture(bool on)
{
    if (!m_capture.IsOpen()) {
        return Line({{"error", "no capture: kiv_host was started without --capture"}});
    }
    m_capture.SetActive(on);
    return Line({{"capture", on ? "on" : "off"}, {"file", m_capture.Path()}, {"records", m_capture.Records()}});
}

std::string HostStatus::Handle(const std::string &request)
{
    // Requests match exactly; the caller must strip a line ending first.
    if (request == "status") {
        return Status();
    }
    if (request == "capture on" || request == "capture off") {
        return Capture(request == "capture on");
    }
    return Line({{"error", "unknown request; known: status, capture on, capture off"}});
}
