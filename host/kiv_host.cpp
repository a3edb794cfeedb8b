// kiv_host: the driver host. Loads the driver library, binds and inits it, and serves the
// published service on a Unix socket until SIGTERM or SIGINT.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hdf_device_desc.h"
#include "hdf_sbuf_ipc.h"
#include "host/kiv_host_options.h"
#include "host/kiv_host_simulate.h"
#include "host/kiv_host_socket.h"
#include "ipc_runtime.h"

namespace {
constexpr int EXIT_BAD_ARGS = 1;
constexpr int EXIT_START_FAILED = 2;
constexpr int EXIT_SOCKET_UNUSABLE = 3;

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
    HdfDeviceObject m_device {};
    bool m_bound = false;
};

int Serve(const KivHostOptions &options, const std::string &socketPath, const sigset_t &stopSignals)
{
    DriverHost driver;
    std::string driverPath = options.driverPath.empty() ? DefaultDriverPath() : options.driverPath;
    if (!driver.Load(driverPath) || !driver.BindAndInit()) {
        driver.Stop();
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
        driver.Stop();
        return EXIT_START_FAILED;
    }
    HostLog("serving on " + socketPath);
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    HostLog(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.Stop();
    OHOS::IpcShutdown();
    driver.Stop();
    HostLog("stopped");
    return 0;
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
    HostSimulation simulation;
    if (options.simulate && !simulation.Start("", options.scenarioPath, error)) {
        HostLog("simulation failed: " + error);
        return EXIT_START_FAILED;
    }
    return Serve(options, socketPath, stopSignals);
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
