#ifndef KIV_HOST_KIV_HOST_SIMULATE_H
#define KIV_HOST_KIV_HOST_SIMULATE_H

#include <sys/types.h>

#include <string>

// kiv_host --simulate: kiv_modem_sim as a child process. It lays out a temporary sysroot
// (kiv_modem_sim --make-sysroot), serves it, and the driver is pointed at it through
// $KIV_SYSROOT, $KIV_GENL_EMULATOR and $KIV_MODEM_SIM_CONTROL.
class HostSimulation {
public:
    HostSimulation() = default;
    ~HostSimulation();
    HostSimulation(const HostSimulation &) = delete;
    HostSimulation &operator=(const HostSimulation &) = delete;

    // simulatorPath empty: kiv_modem_sim beside this program; scenarioPath empty: the examples'
    // scenario. Returns once the simulator's sockets exist. On failure error says why and
    // nothing is left running or on disk.
    bool Start(const std::string &simulatorPath, const std::string &scenarioPath, std::string &error);
    // SIGTERM, then SIGKILL when it does not end in time; reaps it and removes the sysroot.
    // Harmless when not started.
    void Stop();

    const std::string &GetSysroot() const { return m_sysroot; }
    pid_t GetPid() const { return m_pid; }

private:
    bool WaitReady(std::string &error);

    pid_t m_pid = -1;
    std::string m_sysroot;
    std::string m_emulatorPath;
    std::string m_controlPath;
    std::string m_amcPath;
};

// The folder of the running program, empty when /proc/self/exe cannot be read.
std::string HostProgramDir();
// kiv_modem_sim in that folder.
std::string SimulatorBesideHost();

#endif
