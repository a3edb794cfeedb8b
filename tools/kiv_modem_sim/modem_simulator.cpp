/*
 * Runs a simulated modem on a directory that stands for the root: it passes datagrams and AMC data
 * to the modem model and keeps a slice counter file current. Start loads the scenario, prepares
 * and locks the sysroot, opens the sockets and then starts the loop; Stop ends the loop before
 * closing them. The loop calls the OnKernelReadable and OnAmcReadable handlers when their
 * descriptors have input. m_amcMutex guards the AMC port, which both the loop handler and callers
 * of SendAmc use.
 */
#include "modem_simulator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace KivModemSim {
namespace {
constexpr std::chrono::milliseconds SLICE_PERIOD {100};

// Creates each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" at i = 2
// and "/a/b" at i = 4. The slash at index 0 is skipped, and a path that exists already counts as
// made.
bool MakeDirs(const std::string &path)
{
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            part = path.substr(0, i);
            if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}
} // namespace

// m_loop and m_kernel are declared ahead of m_modem and m_control in the class, so they are built
// before being handed over here and destroyed after them. Keep that order.
ModemSimulator::ModemSimulator()
    : m_modem(m_kernel, m_loop),
      m_control(m_loop, [this](const std::string &line) { return HandleControl(line); })
{
}

ModemSimulator::~ModemSimulator()
{
    Stop();
}

void ModemSimulator::Log(const std::string &text) const
{
    if (m_config.verbose) {
        fprintf(stderr, "kiv_modem_sim: %s\n", text.c_str());
    }
}

bool ModemSimulator::LockSysroot(const std::string &sysroot, std::string &error)
{
    // One simulator a sysroot: a second one would take over the first one's sockets.
    std::string lockPath = sysroot + "/run/kiv_modem_sim.lock";
    // The file itself may stay behind; only the flock counts, and the kernel drops it when the
    // process ends. A leftover file therefore does not block the next start.
    m_lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0 || flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        error = (m_lockFd >= 0 && errno == EWOULDBLOCK)
                    ? "sysroot " + sysroot + " is served by another simulator (" + lockPath + " is locked)"
                    : "cannot lock " + lockPath + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ModemSimulator::PrepareSysroot(const SimConfig &config, std::string &error)
{
    // Cleared first, so that a start failing early does not leave the paths of a previous run in
    // the getters.
    m_emulatorPath.clear();
    m_controlPath.clear();
    m_amcLink.clear();
    if (config.sysroot.empty()) {
        error = "no sysroot given";
        return false;
    }
    // /run has to exist before LockSysroot, which creates its lock file there.
    for (const char *dir : {"/proc", "/dev", "/run"}) {
        if (!MakeDirs(config.sysroot + dir)) {
            error = "cannot create " + config.sysroot + dir + ": " + strerror(errno);
            return false;
        }
    }
    if (!LockSysroot(config.sysroot, error)) {
        return false;
    }
    m_emulatorPath = config.emulatorPath.empty() ? config.sysroot + "/run/kiv_genl.sock" : config.emulatorPath;
    m_controlPath = config.controlPath.empty() ? config.sysroot + "/run/kiv_modem_sim.ctl"
                    : (config.controlPath == "-") ? std::string() : config.controlPath;
    m_slicePath = config.sysroot + "/proc/getslice";
    m_amcLink = config.amc ? config.sysroot + "/dev/appvcomAMC" : std::string();
    return true;
}

bool ModemSimulator::OpenAll(std::string &error)
{
    if (!m_loop.Open(error) || !m_kernel.Open(m_emulatorPath, error)) {
        return false;
    }
    m_loop.Watch(m_kernel.Fd(), [this]() { OnKernelReadable(); });
    if (!m_controlPath.empty() && !m_control.Open(m_controlPath, error)) {
        return false;
    }
    if (!m_amcLink.empty()) {
        std::lock_guard<std::mutex> lock(m_amcMutex);
        if (!m_amc.Open(m_amcLink, error)) {
            return false;
        }
        m_loop.Watch(m_amc.Fd(), [this]() { OnAmcReadable(); });
    }
    return true;
}

bool ModemSimulator::Start(const SimConfig &config, std::string &error)
{
    if (m_running.load()) {
        error = "already running";
        return false;
    }
    m_config = config;
    Scenario scenario;
    bool parsed = !config.scenarioPath.empty() ? LoadScenarioFile(config.scenarioPath, scenario, error)
                  : !config.scenarioText.empty() ? ParseScenario(config.scenarioText, scenario, error)
                                                 : true;
    // Steps may have been half done here, and Stop would return early because m_running is still
    // false, so the cleanup is called directly. It also closes a lock descriptor whose flock
    // failed.
    if (!parsed || !PrepareSysroot(config, error) || !OpenAll(error)) {
        m_loop.Stop();
        CloseAll();
        return false;
    }
    // A quiet simulator gives the modem no log, so it formats no line (nor hex) per message.
    m_modem.SetLog(config.verbose ? SimModem::LogFunc([this](const std::string &text) { Log(text); })
                                  : SimModem::LogFunc());
    m_modem.Reset(scenario);
    // Written once by hand, so readers need not wait for the first tick 100 ms later.
    WriteSlice();
    m_loop.SetTick(SLICE_PERIOD, [this]() { WriteSlice(); });
    m_running.store(true);
    m_loop.Start();
    Log("started, emulator socket " + m_emulatorPath + ", family id " + std::to_string(scenario.familyId));
    return true;
}

void ModemSimulator::Stop()
{
    if (!m_running.load()) {
        return;
    }
    // The order matters: the flood and the loop end first, because their work uses the descriptors
    // that CloseAll closes.
    m_modem.StopFlood();
    m_loop.Stop();
    CloseAll();
    m_running.store(false);
    Log("stopped");
}

void ModemSimulator::CloseAll()
{
    m_control.Close();
    m_kernel.Close();
    {
        std::lock_guard<std::mutex> lock(m_amcMutex);
        m_amc.Close();
    }
    // The lock goes last. Were it released earlier, a new simulator could bind its sockets and
    // then have them unlinked by the closing one.
    if (m_lockFd >= 0) {
        close(m_lockFd);
        m_lockFd = -1;
    }
}

void ModemSimulator::WriteSlice()
{
    // Written aside and renamed, so a reader never sees a half-written counter.
    std::string tmp = m_slicePath + ".tmp";
    // A failed open just skips this update; the next tick tries again. The value is bare hex
    // without prefix or line break, so 255 becomes "ff".
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    fprintf(f, "%llx", static_cast<unsigned long long>(SliceNow()));
    fclose(f);
    rename(tmp.c_str(), m_slicePath.c_str());
}

void ModemSimulator::OnKernelReadable()
{
    Bytes datagram;
    // Empties the socket in one callback, reusing the same buffer for each datagram.
    while (m_kernel.Receive(datagram)) {
        m_modem.OnDatagram(datagram);
    }
}

void ModemSimulator::OnAmcReadable()
{
    Bytes data;
    bool read = false;
    {
        // Held for the read alone. SendAmc below locks the same mutex, which is not recursive, so
        // keeping it would deadlock.
        std::lock_guard<std::mutex> lock(m_amcMutex);
        read = m_amc.Read(data);
    }
    if (!read) {
        return;
    }
    Bytes answer = m_modem.OnAmcData(data);
    std::string error;
    if (!answer.empty() && !SendAmc(answer, error)) {
        m_modem.Log("AMC answer of %zu bytes not written: %s", answer.size(), error.c_str());
    }
}

bool ModemSimulator::SendAmc(const Bytes &data, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_amcMutex);
    return m_amc.Write(data, error);
}

} // namespace KivModemSim
