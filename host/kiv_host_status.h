#ifndef KIV_HOST_KIV_HOST_STATUS_H
#define KIV_HOST_KIV_HOST_STATUS_H

#include <chrono>
#include <string>
#include <vector>

#include "driver/kiv_driver_api.h"
#include "host/kiv_host_capture.h"

// Answers the admin socket's requests from the driver's status and the host's own state.
class HostStatus {
public:
    using StatusFunc = int (*)(char *buf, size_t size);

    // statusJson may be null (an older driver): the status then says so.
    HostStatus(StatusFunc statusJson, HostCapture &capture, std::string serviceSocket, std::string adminSocket);

    // "status", "capture on", "capture off"; any other request answers an error. One JSON line.
    std::string Handle(const std::string &request);
    // The driver's reasons for a degraded service, empty when everything is up.
    std::vector<std::string> Degraded();
    // Waits up to waitMs for the CHR switch's confirmation, then the start line:
    // "serving on PATH" and what is degraded ("; modem channel not connected: ...").
    std::string StartLine(int waitMs);

private:
    std::string DriverJson();
    std::string Status();
    std::string Capture(bool on);

    StatusFunc m_statusJson;
    HostCapture &m_capture;
    std::string m_serviceSocket;
    std::string m_adminSocket;
    std::chrono::steady_clock::time_point m_start;
};

#endif
