#ifndef KIV_TOOLS_KIV_MODEM_SIM_MODEM_SIMULATOR_H
#define KIV_TOOLS_KIV_MODEM_SIM_MODEM_SIMULATOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_control.h"
#include "sim_modem.h"
#include "sim_scenario.h"
#include "sim_transport.h"
#include "sim_wire.h"

namespace KivModemSim {

struct SimConfig {
    std::string sysroot;        // created when missing; proc/, dev/ and run/ go below it
    std::string scenarioPath;   // empty: scenarioText, or an empty scenario
    std::string scenarioText;
    std::string emulatorPath;   // empty: <sysroot>/run/kiv_genl.sock
    std::string controlPath;    // empty: <sysroot>/run/kiv_modem_sim.ctl; "-" for none
    bool amc = true;            // serve <sysroot>/dev/appvcomAMC
    bool verbose = false;       // one stderr line per message
};

// The modem driver behind the family "kiv_genl", on a Unix datagram socket that the service
// reaches through $KIV_GENL_EMULATOR: the sysroot it serves (one simulator a sysroot), its
// loop and sockets (sim_transport), the modem's behaviour (sim_modem) and the control socket
// (sim_control).
class ModemSimulator {
public:
    ModemSimulator();
    ~ModemSimulator();
    ModemSimulator(const ModemSimulator &) = delete;
    ModemSimulator &operator=(const ModemSimulator &) = delete;

    bool Start(const SimConfig &config, std::string &error);
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    std::string GetEmulatorPath() const { return m_emulatorPath; }
    std::string GetControlPath() const { return m_controlPath; }
    std::string GetAmcPath() const { return m_amcLink; }
    std::string GetSlicePath() const { return m_slicePath; }
    uint16_t GetFamilyId() const { return m_modem.GetFamilyId(); }
    const KivDbGen::MsgSchema *GetSchema() const { return m_modem.GetSchema(); }

    std::vector<ReceivedMsg> GetReceived() const { return m_modem.GetReceived(); }
    void ClearReceived() { m_modem.ClearReceived(); }
    // Waits until at least count messages were received (bounded wait, no timing claim).
    bool WaitForReceived(size_t count, int timeoutMs) const { return m_modem.WaitForReceived(count, timeoutMs); }

    bool SendIndication(uint64_t key, uint32_t msgType, int32_t modemId, std::string &error)
    {
        return m_modem.SendIndication(key, msgType, modemId, error);
    }
    bool SendIndicationKeys(const std::vector<uint64_t> &keys, uint32_t msgType, int32_t modemId, std::string &error)
    {
        return m_modem.SendIndicationKeys(keys, msgType, modemId, error);
    }
    bool StartFlood(const FloodSpec &flood, std::string &error) { return m_modem.StartFlood(flood, error); }
    FloodStatus GetFloodStatus() const { return m_modem.GetFloodStatus(); }
    void StopFlood() { m_modem.StopFlood(); }
    bool SendNotification(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t result, std::string &error)
    {
        return m_modem.SendNotification(moduleId, modemId, almId, result, error);
    }
    bool SendRaw(const Bytes &datagram, std::string &error) { return m_modem.SendRaw(datagram, error); }
    // A CHR message (24-byte head and payload) framed and segmented as the kernel sends it.
    bool SendChr(const Bytes &chrMsg, std::string &error) { return m_modem.SendChr(chrMsg, error); }
    void AddFault(const FaultSpec &fault) { m_modem.AddFault(fault); }
    void ClearFaults() { m_modem.ClearFaults(); }
    void SetRecords(uint64_t key, const std::vector<RecordSpec> &records) { m_modem.SetRecords(key, records); }
    void SetSegmentSize(uint32_t size) { m_modem.SetSegmentSize(size); }

    std::vector<Bytes> GetAmcReceived() const { return m_modem.GetAmcReceived(); }
    bool SendAmc(const Bytes &data, std::string &error);

    // One control command (a JSON object as text) and its answer (one JSON line, no newline).
    std::string HandleControl(const std::string &line) { return RunControlLine(*this, line); }

    uint64_t SliceNow() const { return KivModemSim::SliceNow(); }

private:
    bool PrepareSysroot(const SimConfig &config, std::string &error);
    bool LockSysroot(const std::string &sysroot, std::string &error);
    bool OpenAll(std::string &error);
    void CloseAll();
    void WriteSlice();
    void OnKernelReadable();
    void OnAmcReadable();
    void Log(const std::string &text) const;

    std::atomic<bool> m_running {false};
    SimConfig m_config;
    std::string m_emulatorPath;
    std::string m_controlPath;
    std::string m_amcLink;
    std::string m_slicePath;
    int m_lockFd = -1; // flock on <sysroot>/run/kiv_modem_sim.lock while running
    SimEventLoop m_loop;
    SimKernelSocket m_kernel;
    SimAmcPort m_amc;
    std::mutex m_amcMutex;
    SimModem m_modem;
    SimControlServer m_control;
};

} // namespace KivModemSim

#endif
