#ifndef KIV_TOOLS_KIV_MODEM_SIM_MODEM_SIMULATOR_H
#define KIV_TOOLS_KIV_MODEM_SIM_MODEM_SIMULATOR_H

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_indications.h"
#include "sim_scenario.h"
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

// One datagram the simulator received on its kernel socket.
struct ReceivedMsg {
    uint64_t seq = 0;
    Bytes datagram;
    uint16_t nlType = 0;
    bool familyRequest = false;
    std::string familyName;
    bool chr = false;           // a CHR message to the family
    uint32_t chrLen = 0;        // CHR message bytes (nlmsg_len - 20)
    uint32_t msgType = 0;
    uint32_t msgSn = 0;
    uint32_t msgLen = 0;
};

// The modem driver behind the family "kiv_genl", on a Unix datagram socket that the service
// reaches through $KIV_GENL_EMULATOR.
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
    uint16_t GetFamilyId() const;

    std::vector<ReceivedMsg> GetReceived() const;
    void ClearReceived();
    // Waits until at least count messages were received (bounded wait, no timing claim).
    bool WaitForReceived(size_t count, int timeoutMs) const;

    bool SendIndication(uint64_t key, uint32_t msgType, int32_t modemId, std::string &error);
    // One indication carrying the records of every key, in order.
    bool SendIndicationKeys(const std::vector<uint64_t> &keys, uint32_t msgType, int32_t modemId, std::string &error);
    // Floods run on a thread of their own (sim_indications.cpp); Stop ends a running one.
    bool StartFlood(const FloodSpec &spec, std::string &error);
    FloodStatus GetFloodStatus() const;
    void StopFlood();
    bool SendNotification(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t result, std::string &error);
    bool SendRaw(const Bytes &datagram, std::string &error);
    // A CHR message (24-byte head and payload) framed and segmented as the kernel sends it.
    bool SendChr(const Bytes &chrMsg, std::string &error);
    void AddFault(const FaultSpec &fault);
    void ClearFaults();
    void SetRecords(uint64_t key, const std::vector<RecordSpec> &records);
    void SetSegmentSize(uint32_t size);

    std::vector<Bytes> GetAmcReceived() const;
    bool SendAmc(const Bytes &data, std::string &error);

    // One control command (a JSON object as text) and its answer (one JSON line, no newline).
    std::string HandleControl(const std::string &line);

    uint64_t SliceNow() const;

private:
    using Clock = std::chrono::steady_clock;

    bool PrepareSysroot(const SimConfig &config, std::string &error);
    bool OpenEmulatorSocket(std::string &error);
    bool OpenControlSocket(std::string &error);
    bool OpenAmcPort(std::string &error);
    void CloseAll();
    void Loop();
    int NextWaitMs();
    void RunDueTimers();
    void WriteSlice();
    void OnEmulatorReadable();
    void OnControlAccept();
    void OnControlReadable(size_t index);
    void OnAmcReadable();

    void HandleDatagram(const uint8_t *data, size_t len);
    void HandleFamilyRequest(const NlRequest &req, const uint8_t *data, size_t len);
    void HandleChr(const ChrHead &head, uint32_t pid);
    void AnswerQuery(const ChrHead &head, uint32_t pid);
    const FaultSpec *TakeFault(FaultSpec::Match match, uint64_t key, uint32_t msgType, FaultSpec &copy);
    // Sends now, or after the fault's delay.
    void Deliver(std::vector<Bytes> chrMsgs, const FaultSpec *fault);
    void SendChrLocked(const Bytes &chrMsg);
    void SendDatagramLocked(const Bytes &datagram);
    void ScheduleItem(const ScheduleSpec &item, uint32_t remaining);
    void RunScheduleItem(const ScheduleSpec &item);
    Bytes BuildRecordsPayload(const std::vector<RecordSpec> &records, int32_t modemId, uint64_t timeStamp) const;
    void Log(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

    nlohmann::json ControlCommand(const nlohmann::json &cmd);
    // The indication commands of sim_indications.cpp; false when cmd is none of them.
    bool IndicationControl(const nlohmann::json &cmd, nlohmann::json &answer);
    void FloodLoop(FloodSpec spec);
    const KivDbGen::MsgSchema *SchemaLocked() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_receivedCv;
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
    SimConfig m_config;
    Scenario m_scenario;
    std::string m_emulatorPath;
    std::string m_controlPath;
    std::string m_amcLink;
    std::string m_slicePath;
    int m_emuFd = -1;
    int m_ctlFd = -1;
    int m_wakePipe[2] = {-1, -1};
    int m_amcMaster = -1;
    int m_amcSlave = -1;
    struct ControlConn {
        int fd;
        std::string in;
    };
    std::vector<ControlConn> m_controls;
    sockaddr_un m_serviceAddr {};
    socklen_t m_serviceAddrLen = 0;
    uint32_t m_servicePid = 0;
    std::vector<ReceivedMsg> m_received;
    uint64_t m_receivedSeq = 0;
    std::vector<Bytes> m_amcReceived;
    std::multimap<Clock::time_point, std::function<void()>> m_timers;
    bool m_scheduleArmed = false;
    Clock::time_point m_startTime;
    Clock::time_point m_nextSlice;
    std::mutex m_floodMutex; // start and stop of the flood thread
    std::thread m_floodThread;
    std::atomic<bool> m_floodStop {false};
    std::atomic<bool> m_floodRunning {false};
    std::atomic<uint64_t> m_floodSent {0};
    std::atomic<uint64_t> m_floodTotal {0};
};

} // namespace KivModemSim

#endif
