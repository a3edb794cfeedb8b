#ifndef KIV_ENGINE_KIV_SERVER_H
#define KIV_ENGINE_KIV_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "channels/amc_channel.h"
#include "engine/ap_chr_manager.h"
#include "engine/config_xml_parser.h"
#include "engine/kiv_chr_types.h"
#include "engine/kiv_client_sink.h"
#include "engine/kiv_ind_cache.h"
#include "engine/kiv_out_msg.h"
#include "engine/kiv_request_cache.h"
#include "utils/kiv_ring_buffer.h"
#include "utils/wex_thread.h"

namespace ZeKivService {

constexpr const char *CHR_MSG_DB_PATH = "/vendor/modem/modem_fw/tool_chrcfg/chr_msg.db";
constexpr const char *SLICE_COUNTER_PATH = "/proc/getslice";

// The CHR engine: client requests to kernel messages, kernel answers back to clients.
class KivServer {
public:
    // Sends one CHR message to the kernel; the default is the netlink channel.
    using KernelSender = std::function<bool(const uint8_t *data, uint32_t len)>;

    static KivServer &GetInstance();
    KivServer(const KivServer &) = delete;
    KivServer &operator=(const KivServer &) = delete;

    // Seams the driver wires at start; tests and fuzzers put their own here.
    void SetKernelSender(KernelSender sender);
    // Where answers for clients go; without one they are dropped with an error.
    void SetClientSink(KivClientSink *sink) { m_clientSink.store(sink); }
    // The ring the netlink reader fills; set before the report thread starts.
    void SetRingBuffer(ZeRingBuffer::KivRingBuffer *ring) { m_ring.store(ring); }

    // State.
    uint32_t GenMsgSn();
    bool InitBuffer();
    void FreeBuffer();
    bool LoadConfig(const std::string &path);
    const ConfigXmlParser &GetConfig() const { return m_configXmlParser; }
    // The requests waiting on the kernel.
    KivRequestCache &Requests() { return m_requests; }
    // Empties every cache and the reassembly state (fuzzing and tests reuse one engine).
    void ResetState();

    // The client registry clears the override when a client asks for its own filters.
    void SetDataFilter(uint32_t dataFilter) { m_dataFilter.store(dataFilter); }
    uint32_t GetDataFilterOverride() const { return m_dataFilter.load(); }

    // A client request: head + payload, len bytes in all.
    void ProcReqMsg(uint32_t clientId, const uint8_t *data, uint32_t len);
    // One step of the report thread: reads one packet of the ring and handles it.
    void ProcMsgFromKernel();
    // The configuration entries of a group configuration request, sent as one kernel message.
    bool ProcBlackListConfigReq(uint32_t clientId, uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos);
    bool ProcPriorityConfigReq(uint32_t clientId, uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos);
    // One step of the timeout thread: answers and removes the expired requests.
    void ExpireRequests();
    // One pass over the group requests as of now (monotonic seconds); tests give their own clock.
    bool GroupReqInfoTimeout(int64_t now);
    size_t GetIndDataCount() { return m_indCache.Size(); }

    // Scene results: the pieces of their text (kiv_server_scene_json.cpp).
    static void FillCnfInfos(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn,
                             const std::vector<ChrInfo> &cnfChrInfos,
                             std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas);
    void AddTimeStampForJson(std::string &jsonText, uint64_t timeStamp);
    static void AddArrayForJson(const std::vector<std::string> &jsonTexts, std::string &jsonText);
    static void PrintGroupMsgReply(uint16_t sceneId, uint32_t groupMsgSn, bool isInd,
                                   const std::vector<uint64_t> &replied, const std::vector<uint64_t> &noReply);
    static void PrintGroupReply(uint16_t sceneId, uint32_t groupMsgSn, bool isInd, bool isReply,
                                const std::vector<uint64_t> &keys);
    static bool GetPrintHexStr(uint64_t key, std::string &text);
    static GroupResHeader BuildGroupResHeader(const ChrGroupReqInfo &info, bool subEventFlag);

    // Threads, the CHR switch and the time base.
    bool StartMsgRptProc();
    void StopMsgRptProc();
    bool StartAmcMsgRptProc();
    void StopAmcMsgRptProc();
    bool StartTimeoutProc();
    void StopTimeoutProc();
    bool SetChrSwitch(bool on);
    // The timeout thread's re-send of "on"; false (nothing sent) once "off" was asked for.
    bool ResendChrSwitchOn();
    bool IsChrSwitchOk() const { return m_chrSwitchOk.load(); }
    void UpdateSystemBaseTime();
    static uint64_t StrToUll(const char *text, uint32_t maxLen);
    uint64_t GetSystemTime() const { return m_systemTime.load(); }
    uint64_t GetSliceTime() const { return m_sliceTime.load(); }
    static int64_t MonotonicSeconds();

    // For the service status (kiv_server_status.cpp).
    struct ThreadState {
        bool msgRpt = false;
        bool timeout = false;
        bool amcRpt = false;
    };
    ThreadState GetThreadState();
    bool IsChrSwitchWantedOn();
    // True once a load of the scene configuration read every Scene.
    bool IsConfigLoaded() const { return m_configLoaded.load(); }

private:
    KivServer();
    ~KivServer();

    KivClientSink &Clients();
    bool SendToKernel(const uint8_t *data, uint32_t len);
    // The 36-byte switch message; called with m_switchMutex held.
    bool SendChrSwitch(bool on);

    // Request dispatch.
    void ProcReqMsg(uint32_t clientId, uint32_t msgId, const uint8_t *payload, uint32_t plen);
    bool ReportServiceVersion(uint32_t clientId, const KitFlag &kitFlag);
    void ProcQueryReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcSettingReq(uint32_t msgType, uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcQueryExReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcApReportReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcQueryGroupReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    bool ProcGroupConfigReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcAmcReq(const uint8_t *payload, uint32_t len);
    // Builds the request head of a kernel message in buf (at least 24 bytes).
    static void PrepareHeader(uint8_t *buf, uint32_t msgType, uint32_t msgSn, uint32_t msgLen);
    // A request that cannot be served (not cached, its confirmation undeliverable) ends at once:
    // 0x1004 with result 1, or 0x1024 with result 1 for a group request.
    bool AnswerReqFailed(uint32_t clientId, const KitFlag &kitFlag);
    bool AnswerGroupReqFailed(uint32_t clientId, const KitFlag &kitFlag, uint16_t sceneId, uint8_t modemId);
    bool SendConfigEntries(const char *func, uint32_t msgType, uint32_t entryLen, uint32_t clientId,
                           uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos);

    // Kernel messages: reassembly in m_recvMsgBuf, then dispatch by type.
    void DispatchKernelMsg();
    bool CheckAssembledLen(uint32_t assembled);
    bool ProcChrCnf();
    bool ProcChrCnf(ChrResOri *res);
    // What a confirmation did to its request: all flags answered, some still awaited (the request
    // is back in the cache), or it cannot be delivered.
    enum class CnfState { READY, PENDING, FAILED };
    CnfState CheckCnfPrepared(ChrReqInfo &info, const ChrResOri *res, uint32_t funcFilter, uint32_t dataFormat);
    bool GetDataFilter(uint64_t msgKey, uint32_t &dataFilter);
    bool GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText);
    bool RecordJson(ChrReqInfo &info, uint64_t msgKey, const uint8_t *data, uint32_t len);
    bool ProcChrReply();
    uint32_t FillCnfMsg(ResultCnf &resultCnf, const ChrReqInfo &info, const ChrReply &reply);
    bool ProcChrReply(uint32_t clientId, const KitFlag &kitFlag, uint32_t msgId, uint32_t result);
    bool ProcSwitchReply(const ChrReply &reply);
    bool ProcChrInd();
    bool CheckIndPrepared(const ChrResOri *res, std::string &jsonText, uint32_t &dataFilter, uint32_t dataFormat,
                          bool &forward);
    bool ProcessNoGroupInd(uint64_t msgKey, const uint8_t *data, uint32_t len, const std::string &subJson,
                           std::string &jsonText);
    bool ProcChrNotify();

    // Scene and group queries (kiv_server_scene.cpp, kiv_server_group.cpp).
    bool ProcGroupChrCnf(const ChrResOri *res);
    bool ProcGroupChrReply(const ChrReply &reply);
    bool ProcGroupChrReply(uint32_t clientId, GroupQueryCnf groupQueryCnf, uint32_t msgId);
    void ProcInvalidGroupChrReply(uint32_t clientId, uint16_t sceneId, uint8_t modemId, const KitFlag &kitFlag);
    bool ProcessSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag, uint32_t clientId,
                           uint32_t &groupMsgSn, bool &onlyTrigger);
    // How a scene query was (or was not) started.
    enum class SceneStart { CACHED, NOT_CONFIGURED, REFUSED };
    SceneStart StartSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag, uint32_t clientId,
                               uint32_t &groupMsgSn, bool &onlyTrigger);
    bool TriggerQuery(const TriggerMsgInfo &trigger, uint8_t modemId, uint32_t &groupMsgSn, bool &onlyTrigger);
    bool SendGroupReqToMsg(uint16_t sceneId, uint32_t groupMsgSn, uint8_t modemId,
                           const std::vector<ChrInfo> &cnfChrInfos);
    static bool CheckGroupCnfPrepared(uint16_t sceneId, uint32_t groupMsgSn, const ChrResOri *res,
                                      std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas);
    static bool ChrCnfInfoKeepHouse(const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas);
    bool ProcessGroupInd(const MinChrPayload *record, uint16_t id, uint32_t len, uint32_t dataFilter);
    bool ProcessSceneInd(const MinChrPayload *record, uint16_t id, uint32_t len, uint32_t &groupMsgSn,
                         bool &onlyTrigger);
    bool CacheIndRecord(const MinChrPayload *record, uint64_t indKey, uint32_t copyLen);
    // Scene JSON assembly, run while the group request's cache is locked.
    void UpdateGroupJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn, bool &subEventFlag,
                         const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas, std::string &jsonText);
    void UpdateGroupCnfJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn,
                            const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas, std::string &jsonText);
    void UpdateGroupIndJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn, bool &subEventFlag,
                            std::string &jsonText);
    // A finished scene query as it goes out: 0x1025, 0x1026, or 0x1024 when nothing arrived.
    KivOutMsg AssembleGroupResult(uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t triggerDataFilter);
    // Delivers what was assembled under a lock, once it is released.
    bool Deliver(const KivOutMsg &msg);

    // Threads and expiry.
    static void MsgRptProc(void *arg);
    static void AmcMsgRptProc(void *arg);
    // One step of the AMC report thread: reads the port once and delivers what came.
    void ProcAmcMsg();
    static void TimeoutProc(void *arg);
    void TimeoutCycle();
    bool ReqInfoTimeout();
    bool GroupReqInfoTimeout();
    void ReleaseIndData();
    // Sleeps up to sec seconds; false when the timeout thread is being stopped.
    bool TimeoutSleep(int sec);

    std::unique_ptr<WexThreadManager::WexThread> m_msgRptThread;
    std::unique_ptr<WexThreadManager::WexThread> m_amcMsgRptThread;
    std::unique_ptr<WexThreadManager::WexThread> m_timeoutThread;
    KivRequestCache m_requests;
    std::atomic<uint32_t> m_msgSn {0};
    uint8_t *m_recvMsgBuf = nullptr;
    uint32_t m_recvMsgOffset = 0;
    // Set while the rest of an over-long segmented message is being discarded.
    bool m_discardSegments = false;
    std::atomic<uint32_t> m_dataFilter {1};
    KivIndCache m_indCache;
    ConfigXmlParser m_configXmlParser;
    std::atomic<bool> m_configLoaded {false};
    std::atomic<uint64_t> m_systemTime {0};
    std::atomic<uint64_t> m_sliceTime {0};
    std::atomic<bool> m_chrSwitchOk {false};
    // The switch state last asked for; the timeout thread re-sends "on" only while it is on, and
    // checks and sends under the same lock, so nothing re-opens reporting once the stop began.
    std::mutex m_switchMutex;
    bool m_switchWantedOn = true;
    std::atomic<bool> m_rptStopping {false};

    std::mutex m_timeoutWaitMutex;
    std::condition_variable m_timeoutWaitCv;
    bool m_timeoutStopping = false;

    std::mutex m_senderMutex;
    KernelSender m_kernelSender;
    std::atomic<KivClientSink *> m_clientSink {nullptr};
    std::atomic<ZeRingBuffer::KivRingBuffer *> m_ring {nullptr};
    // The one lock under which the AMC report thread is started and stopped, by the registry
    // and by the service's stop alike.
    std::mutex m_amcMutex;
    AmcChannel m_amcChannel;
    ApChrManager m_apChrManager;
};

} // namespace ZeKivService

#endif
