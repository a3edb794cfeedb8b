#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_MODEM_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_MODEM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_indications.h"
#include "sim_scenario.h"
#include "sim_transport.h"
#include "sim_wire.h"

namespace KivModemSim {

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

// Slice counter ticks since boot, as <sysroot>/proc/getslice shows them.
uint64_t SliceNow();

// The modem behind the family "kiv_genl": answers family requests, queries, settings and
// switches from the scenario, applies its faults, runs its schedule and keeps what it received.
class SimModem {
public:
    using LogFunc = std::function<void(const std::string &)>;

    // Without a log until SetLog gives it one.
    SimModem(SimKernelSocket &kernel, SimEventLoop &loop);
    ~SimModem() { StopFlood(); }
    SimModem(const SimModem &) = delete;
    SimModem &operator=(const SimModem &) = delete;

    void Reset(const Scenario &scenario);
    // Only while the loop is stopped. Without a log nothing is formatted for one.
    void SetLog(LogFunc log) { m_log = std::move(log); }
    uint16_t GetFamilyId() const;
    const KivDbGen::MsgSchema *GetSchema() const;

    // From the loop: one datagram from the service, bytes read from the AMC port.
    void OnDatagram(const Bytes &datagram);
    // Keeps what the port received; answers what the scenario's AMC script says to write back.
    Bytes OnAmcData(const Bytes &data);

    std::vector<ReceivedMsg> GetReceived() const;
    void ClearReceived();
    bool WaitForReceived(size_t count, int timeoutMs) const;
    std::vector<Bytes> GetAmcReceived() const;

    bool SendIndication(uint64_t key, uint32_t msgType, int32_t modemId, std::string &error);
    bool SendNotification(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t result, std::string &error);
    bool SendRaw(const Bytes &datagram, std::string &error);
    bool SendChr(const Bytes &chrMsg, std::string &error);
    void AddFault(const FaultSpec &fault);
    void ClearFaults();
    void SetRecords(uint64_t key, const std::vector<RecordSpec> &records);
    void SetSegmentSize(uint32_t size);
    // One indication carrying the records of every key, in order (sim_indications.cpp).
    bool SendIndicationKeys(const std::vector<uint64_t> &keys, uint32_t msgType, int32_t modemId, std::string &error);
    // Floods run on a thread of their own, so the loop keeps answering meanwhile.
    bool StartFlood(const FloodSpec &flood, std::string &error);
    FloodStatus GetFloodStatus() const;
    void StopFlood();

    // One line of the simulator's log (verbose mode).
    void Log(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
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

    SimKernelSocket &m_kernel;
    SimEventLoop &m_loop;
    LogFunc m_log;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_receivedCv;
    Scenario m_scenario;
    uint32_t m_servicePid = 0;
    std::deque<ReceivedMsg> m_received; // the oldest leave first
    uint64_t m_receivedSeq = 0;
    std::vector<Bytes> m_amcReceived;
    bool m_scheduleArmed = false;

    void FloodLoop(FloodSpec flood);
    std::mutex m_floodMutex; // start and stop of the flood thread
    std::thread m_floodThread;
    std::atomic<bool> m_floodStop {false};
    std::atomic<bool> m_floodRunning {false};
    std::atomic<uint64_t> m_floodSent {0};
    std::atomic<uint64_t> m_floodTotal {0};
};

} // namespace KivModemSim

#endif
