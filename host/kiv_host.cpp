// kiv_host: the driver host. Loads the driver library, binds and inits it, and serves the
// published service on a Unix socket until SIGTERM or SIGINT.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kiv_driver_api.h"
#include "hdf_device_desc.h"
#include "hdf_sbuf_ipc.h"
#include "host/kiv_admin_protocol.h"
#include "host/kiv_host_admin.h"
#include "host/kiv_host_capture.h"
#include "host/kiv_host_options.h"
#include "host/kiv_host_simulate.h"
#include "host/kiv_host_socket.h"
#include "host/kiv_host_status.h"
#include "ipc_runtime.h"

namespace {
constexpr int EXIT_BAD_ARGS = 1;
constexpr int EXIT_START_FAILED = 2;
constexpr int EXIT_SOCKET_UNUSABLE = 3;
constexpr int START_LINE_WAIT_MS = 2000;

void HostLog(const std::string &text)
{
    fprintf(stderr, "kiv_host: %s\n", text.c_str());
}

std::string DefaultDriverPath()
{
    std::string dir = HostProgramDir();
    return dir.empty() ? "libkiv_driver.z.so" : dir + "/../lib/libkiv_driver.z.so";
}

// The loaded driver and its one device.
class DriverHost {
public:
    bool Load(const std::string &path)
    {
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) {
            const char *err = dlerror();
            HostLog("cannot load driver " + path + ": " + (err != nullptr ? err : "unknown error"));
            return false;
        }
        auto *desc = static_cast<const HdfDriverEntry *const *>(dlsym(m_handle, "driverDesc"));
        if (desc == nullptr || *desc == nullptr) {
            HostLog("no driverDesc in " + path);
            return false;
        }
        m_entry = *desc;
        m_stopWork = reinterpret_cast<void (*)(void)>(dlsym(m_handle, "KivDriverStopWork"));
        m_statusJson = reinterpret_cast<HostStatus::StatusFunc>(dlsym(m_handle, "KivDriverStatusJson"));
        m_setTap = reinterpret_cast<int (*)(KivDriverDatagramTap, void *)>(dlsym(m_handle, "KivDriverSetDatagramTap"));
        return true;
    }

    bool BindAndInit()
    {
        if (m_entry->Bind == nullptr || m_entry->Bind(&m_device) != HDF_SUCCESS || m_device.service == nullptr) {
            HostLog("driver bind failed");
            return false;
        }
        m_bound = true;
        if (m_entry->Init != nullptr && m_entry->Init(&m_device) != HDF_SUCCESS) {
            HostLog("driver init failed");
            return false;
        }
        return true;
    }

    // Requests for the published service go through the driver's Dispatch, as on the device.
    int32_t Dispatch(uint32_t code, OHOS::MessageParcel &data, OHOS::MessageParcel &reply)
    {
        IDeviceIoService *service = m_device.service;
        if (service == nullptr || service->Dispatch == nullptr) {
            return HDF_ERR_INVALID_OBJECT;
        }
        HdfSBuf *dataBuf = ParcelToSbuf(&data);
        HdfSBuf *replyBuf = ParcelToSbuf(&reply);
        HdfDeviceIoClient client {&m_device, nullptr};
        int32_t ret = HDF_ERR_INVALID_PARAM;
        if (dataBuf != nullptr && replyBuf != nullptr) {
            ret = service->Dispatch(&client, static_cast<int>(code), dataBuf, replyBuf);
        }
        HdfSbufRecycle(dataBuf);
        HdfSbufRecycle(replyBuf);
        return ret;
    }

    HostStatus::StatusFunc StatusFunc() const { return m_statusJson; }

    // The capture sees the kernel channel from the driver's start on (the family request and
    // reply first); false when the driver has no tap.
    bool SetTap(KivDriverDatagramTap tap, void *context)
    {
        return m_setTap != nullptr && m_setTap(tap, context) == 0;
    }

    void Stop()
    {
        if (m_stopWork != nullptr) {
            m_stopWork();
        }
        if (m_bound && m_entry->Release != nullptr) {
            m_entry->Release(&m_device);
        }
        m_bound = false;
    }

private:
    void *m_handle = nullptr;
    const HdfDriverEntry *m_entry = nullptr;
    void (*m_stopWork)(void) = nullptr;
    HostStatus::StatusFunc m_statusJson = nullptr;
    int (*m_setTap)(KivDriverDatagramTap, void *) = nullptr;
    HdfDeviceObject m_device {};
    bool m_bound = false;
};

// Admin requests run on the admin thread; nothing thrown may end the host.
std::string HandleAdmin(HostStatus &status, const std::string &request)
{
    try {
        return status.Handle(request);
    } catch (const std::exception &e) {
        HostLog(std::string("admin request failed: ") + e.what());
    }
    return "{\"error\":\"internal error\"}\n";
}

int Serve(const KivHostOptions &options, const std::string &socketPath, HostCapture &capture,
          const sigset_t &stopSignals)
{
    DriverHost driver;
    std::string driverPath = options.driverPath.empty() ? DefaultDriverPath() : options.driverPath;
    if (!driver.Load(driverPath)) {
        return EXIT_START_FAILED;
    }
    if (capture.IsOpen() && !driver.SetTap(&HostCapture::Tap, &capture)) {
        HostLog("driver " + driverPath + " cannot be captured (no datagram tap)");
        return EXIT_START_FAILED;
    }
    if (!driver.BindAndInit()) {
        driver.Stop();
        (void)driver.SetTap(nullptr, nullptr);
        return EXIT_START_FAILED;
    }
    std::string adminPath = KivAdmin::AdminSocketPath(socketPath);
    HostStatus status(driver.StatusFunc(), capture, socketPath, adminPath);
    HostAdminServer admin;
    std::string error;
    if (!admin.Start(adminPath, [&status](const std::string &request) { return HandleAdmin(status, request); },
                     error)) {
        HostLog(error);
        driver.Stop();
        (void)driver.SetTap(nullptr, nullptr);
        return EXIT_START_FAILED;
    }
    OHOS::IpcServer server;
    server.SetMaxConnections(options.maxConnections);
    bool started = server.Start(socketPath, [&driver](uint32_t code, OHOS::MessageParcel &data,
                                                      OHOS::MessageParcel &reply, OHOS::MessageOption &) {
        return driver.Dispatch(code, data, reply);
    });
    if (!started) {
        HostLog("cannot serve on " + socketPath);
        admin.Stop();
        driver.Stop();
        (void)driver.SetTap(nullptr, nullptr);
        return EXIT_START_FAILED;
    }
    HostLog(status.StartLine(START_LINE_WAIT_MS));
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    HostLog(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    admin.Stop();
    server.Stop();
    OHOS::IpcShutdown();
    driver.Stop();
    // The switch-off went out above, still captured; the capture closes after this.
    (void)driver.SetTap(nullptr, nullptr);
    HostLog("stopped");
    return 0;
}

// Before any thread starts: every thread of the host, and the simulator it starts, inherits it.
// A host that cannot have it runs on with the policy it was given.
void ApplyScheduling(bool batch)
{
    sched_param param {};
    param.sched_priority = 0;
    if (batch && sched_setscheduler(0, SCHED_BATCH, &param) != 0) {
        HostLog(std::string("batch scheduling not available, the threads run as they are: ") + strerror(errno));
    }
}

int Run(int argc, char **argv)
{
    KivHostOptions options;
    std::string error;
    if (!ParseKivHostOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        HostLog(error);
        HostLog("see kiv_host --help");
        return EXIT_BAD_ARGS;
    }
    if (options.version) {
        fputs(KivHostVersion(), stdout);
        return 0;
    }
    if (options.help) {
        fputs(KivHostUsage(), stdout);
        return 0;
    }
    ApplyScheduling(options.batchScheduling);
    // Every thread started from here on inherits the blocked stop signals; main waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Checked before anything starts: a second host must leave the running one's driver alone.
    std::string socketPath = options.socketPath.empty() ? OHOS::DefaultServiceSocketPath() : options.socketPath;
    HostSocketClaim claim;
    if (!claim.Claim(socketPath, error)) {
        HostLog(error);
        return EXIT_SOCKET_UNUSABLE;
    }
    // The simulator runs before the driver loads: the driver's start has no retry. It is
    // stopped and reaped on every way out of here.
    // Created only now: a host that cannot claim its socket leaves no file behind.
    HostCapture capture;
    if (!options.capturePath.empty() && !capture.Open(options.capturePath, error)) {
        HostLog(error);
        return EXIT_START_FAILED;
    }
    HostSimulation simulation;
    if (options.simulate && !simulation.Start("", options.scenarioPath, error)) {
        HostLog("simulation failed: " + error);
        return EXIT_START_FAILED;
    }
    return Serve(options, socketPath, capture, stopSignals);
}
} // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        HostLog(std::string("fatal: ") + e.what());
    } catch (...) {
        HostLog("fatal: unknown error");
    }
    return EXIT_START_FAILED;
}
