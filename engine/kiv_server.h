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

#include "engine/config_xml_parser.h"
#include "engine/kiv_chr_types.h"
#include "engine/kiv_ind_cache.h"
#include "engine/kiv_out_msg.h"
#include "utils/wex_thread.h"

namespace ZeKivService {

constexpr const char *CHR_MSG_DB_PATH = "/vendor/modem/modem_fw/tool_chrcfg/chr_msg.db";
constexpr const char *SLICE_COUNTER_PATH = "/proc/getslice";
constexpr size_t REQ_INFO_MAX_CNT = 1000;
constexpr size_t GROUP_REQ_INFO_MAX_CNT = 100;
constexpr size_t IND_DATA_MAX_CNT = 1000;
constexpr int64_t REQ_INFO_TIMEOUT_SEC = 5;
constexpr int64_t GROUP_REQ_INFO_TIMEOUT_SEC = 4; // expires when older than this
constexpr int64_t IND_DATA_TIMEOUT_SEC = 15;

// The CHR engine: client requests to kernel messages, kernel answers back to clients.
class KivServer {
public:
    // Sends one CHR message to the kernel; the default is the netlink channel.
    using KernelSender = std::function<bool(const uint8_t *data, uint32_t len)>;

    static KivServer &GetInstance();
    KivServer(const KivServer &) = delete;
    KivServer &operator=(const KivServer &) = delete;

    // State and caches.
    uint32_t GenMsgSn();
    bool InitBuffer();
    void FreeBuffer();
    bool LoadConfig(const std::string &path);
    const ConfigXmlParser &GetConfig() const { return m_configXmlParser; }
    bool CacheReqInfo(uint32_t msgSn, uint32_t msgType, uint32_t clientId, const KitFlag &kitFlag,
                      const std::vector<ChrFlag> &chrFlags);
    void PutReqInfo(const ChrReqInfo &info, uint32_t msgSn);
    bool TakeReqInfo(ChrReqInfo &info, uint32_t msgSn);
    void RemoveReqInfo(uint32_t msgSn);
    bool CacheGroupReqInfo(uint32_t groupMsgSn, uint32_t clientId, const KitFlag &kitFlag, ChrGroupHead &groupHead);
    bool GetGroupConfigInfo(uint32_t groupMsgSn, uint32_t &clientId, uint8_t &configType, KitFlag &kitFlag);
    uint16_t GetSceneId(uint32_t groupMsgSn);
    size_t GetReqInfoCount();
    size_t GetGroupReqInfoCount();
    bool GetReqInfo(uint32_t msgSn, ChrReqInfo &info);
    // Empties every cache and the reassembly state (fuzzing and tests reuse one engine).
    void ResetState();

    // The client registry clears the override when a client asks for its own filters.
    void SetDataFilter(uint32_t dataFilter) { m_dataFilter.store(dataFilter); }
    uint32_t GetDataFilterOverride() const { return m_dataFilter.load(); }

    // Request dispatch.
    void ProcReqMsg(uint32_t clientId, const uint8_t *data, uint32_t len);
    void ProcReqMsg(uint32_t clientId, uint32_t msgId, const uint8_t *payload, uint32_t plen);
    static std::string Hex2Str(const uint8_t *data, uint32_t size);
    bool ReportServiceVersion(uint32_t clientId, const KitFlag &kitFlag);
    void ProcQueryReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcSettingReq(uint32_t msgType, uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcQueryExReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcApReportReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    void ProcQueryGroupReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    bool ProcGroupConfigReq(uint32_t clientId, const uint8_t *payload, uint32_t len);
    bool ProcBlackListConfigReq(uint32_t clientId, uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos);
    bool ProcPriorityConfigReq(uint32_t clientId, uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos);
    void ProcAmcReq(const uint8_t *payload, uint32_t len);

    // Kernel messages.
    void ProcMsgFromKernel();
    bool ProcChrCnf();
    bool ProcChrCnf(ChrResOri *res);
    bool CheckCnfPrepared(ChrReqInfo &info, const ChrResOri *res, uint32_t funcFilter, uint32_t dataFormat);
    bool GetDataFilter(uint64_t msgKey, uint32_t &dataFilter);
    bool GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText);
    static void UpdateJson(std::string &dst, const std::string &src);
    static uint32_t ChrFlagKeepHouse(std::vector<ChrFlag> &chrFlags, const ChrFlag &chrFlag);
    bool ProcChrReply();
    uint32_t FillCnfMsg(ResultCnf &resultCnf, const ChrReqInfo &info, const ChrReply &reply);
    bool ProcChrReply(uint32_t clientId, const KitFlag &kitFlag, uint32_t msgId, uint32_t result);
    bool ProcChrInd();
    bool CheckIndPrepared(const ChrResOri *res, std::string &jsonText, uint32_t &dataFilter, uint32_t dataFormat,
                          bool &forward);
    bool ProcessNoGroupInd(uint64_t msgKey, const uint8_t *data, uint32_t len, const std::string &subJson,
                           std::string &jsonText);
    bool ProcChrNotify();

    // Scene and group queries.
    bool ProcGroupChrCnf(const ChrResOri *res);
    bool ProcGroupChrReply(const ChrReply &reply);
    bool ProcGroupChrReply(uint32_t clientId, GroupQueryCnf groupQueryCnf, uint32_t msgId);
    void ProcInvalidGroupChrReply(uint32_t clientId, uint16_t sceneId, uint8_t modemId, const KitFlag &kitFlag);
    bool ProcessSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag, uint32_t clientId,
                           uint32_t &groupMsgSn, bool &onlyTrigger);
    bool TriggerQuery(const TriggerMsgInfo &trigger, uint8_t modemId, uint32_t &groupMsgSn, bool &onlyTrigger);
    static void FillCnfInfos(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn,
                             const std::vector<ChrInfo> &cnfChrInfos,
                             std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas);
    bool SendGroupReqToMsg(uint16_t sceneId, uint32_t groupMsgSn, uint8_t modemId,
                           const std::vector<ChrInfo> &cnfChrInfos);
    static bool CheckGroupCnfPrepared(uint16_t sceneId, uint32_t groupMsgSn, const ChrResOri *res,
                                      std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas);
    static bool ChrCnfInfoKeepHouse(const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas);
    bool ProcessGroupInd(const MinChrPayload *record, uint16_t id, uint32_t len, uint32_t dataFilter);
    bool ProcessSceneInd(const MinChrPayload *record, uint16_t id, uint32_t len, uint32_t &groupMsgSn,
                         bool &onlyTrigger);
    size_t GetIndDataCount() { return m_indCache.Size(); }

    // Scene JSON assembly.
    void UpdateGroupJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn, bool &subEventFlag,
                         const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas, std::string &jsonText);
    void UpdateGroupCnfJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn,
                            const std::unordered_map<uint64_t, ChrCnfDataInfo> &cnfDatas, std::string &jsonText);
    void UpdateGroupIndJson(uint16_t sceneId, uint8_t modemId, uint32_t groupMsgSn, bool &subEventFlag,
                            std::string &jsonText);
    void AddTimeStampForJson(std::string &jsonText, uint64_t timeStamp);
    static void AddArrayForJson(const std::vector<std::string> &jsonTexts, std::string &jsonText);
    static void PrintGroupMsgReply(uint16_t sceneId, uint32_t groupMsgSn, bool isInd,
                                   const std::vector<uint64_t> &replied, const std::vector<uint64_t> &noReply);
    static void PrintGroupReply(uint16_t sceneId, uint32_t groupMsgSn, bool isInd, bool isReply,
                                const std::vector<uint64_t> &keys);
    static bool GetPrintHexStr(uint64_t key, std::string &text);
    static GroupResHeader BuildGroupResHeader(const ChrGroupReqInfo &info, bool subEventFlag);

    // Threads, timeouts, the CHR switch and the time base.
    bool StartMsgRptProc();
    void StopMsgRptProc();
    bool StartAmcMsgRptProc();
    void StopAmcMsgRptProc();
    bool StartTimeoutProc();
    void StopTimeoutProc();
    static void MsgRptProc(void *arg);
    static void TimeoutProc(void *arg);
    void TimeoutCycle();
    bool ReqInfoTimeout();
    bool GroupReqInfoTimeout();
    // One expiry pass as of now (monotonic seconds); tests give their own clock.
    bool GroupReqInfoTimeout(int64_t now);
    void ReleaseIndData();
    void ReleaseIndData(uint64_t now);
    bool SetChrSwitch(bool on);
    bool IsChrSwitchOk() const { return m_chrSwitchOk.load(); }
    void UpdateSystemBaseTime();
    static uint64_t StrToUll(const char *text, uint32_t maxLen);
    uint64_t GetSystemTime() const { return m_systemTime.load(); }
    uint64_t GetSliceTime() const { return m_sliceTime.load(); }
    static int64_t MonotonicSeconds();

    // Where kernel messages go; tests and fuzzers put their own sink here.
    void SetKernelSender(KernelSender sender);
    bool SendToKernel(const uint8_t *data, uint32_t len);

private:
    KivServer();
    ~KivServer();

    // Reassembly of kernel messages in m_recvMsgBuf.
    void DispatchKernelMsg();
    bool CheckAssembledLen(uint32_t assembled);
    // Builds the request head of a kernel message in buf (at least 24 bytes).
    static void PrepareHeader(uint8_t *buf, uint32_t msgType, uint32_t msgSn, uint32_t msgLen);
    bool SendConfigEntries(const char *func, uint32_t msgType, uint32_t entryLen, uint32_t clientId,
                           uint32_t groupMsgSn, const std::vector<ChrInfo> &chrInfos);
    bool RecordJson(ChrReqInfo &info, uint64_t msgKey, const uint8_t *data, uint32_t len);
    bool ProcSwitchReply(const ChrReply &reply);
    // How a scene query was (or was not) started.
    enum class SceneStart { CACHED, NOT_CONFIGURED, REFUSED };
    SceneStart StartSceneQuery(const ChrMsgInfo &msgInfo, const KitFlag &kitFlag, uint32_t clientId,
                               uint32_t &groupMsgSn, bool &onlyTrigger);
    // A finished scene query, assembled under m_groupReqInfoMutex (held by the caller), as it goes out.
    KivOutMsg AssembleGroupResult(uint32_t groupMsgSn, const ChrGroupReqInfo &info, uint32_t triggerDataFilter);
    bool OfferToScenes(const MinChrPayload *record, uint16_t id, uint32_t len, uint64_t msgKey);
    bool CacheIndRecord(const MinChrPayload *record, uint64_t indKey, uint32_t copyLen);

    // The engine's deliveries to clients, each through one road (no engine lock may be held).
    bool Deliver(const KivOutMsg &msg);
    bool DeliverCnf(uint32_t clientId, uint32_t msgId, const uint8_t *data, uint32_t len, const std::string &json);
    bool DeliverInd(uint32_t msgId, uint32_t dataFilter, const uint8_t *data, uint32_t len, const std::string &json);
    bool DeliverNotify(uint32_t msgId, const uint8_t *data, uint32_t len);
    // Sleeps up to sec seconds; false when the timeout thread is being stopped.
    bool TimeoutSleep(int sec);

    std::unique_ptr<WexThreadManager::WexThread> m_msgRptThread;
    std::unique_ptr<WexThreadManager::WexThread> m_amcMsgRptThread;
    std::unique_ptr<WexThreadManager::WexThread> m_timeoutThread;
    std::map<uint32_t, ChrReqInfo> m_reqInfos;
    std::atomic<uint32_t> m_msgSn {0};
    uint8_t *m_recvMsgBuf = nullptr;
    uint32_t m_recvMsgOffset = 0;
    // Set while the rest of an over-long segmented message is being discarded.
    bool m_discardSegments = false;
    std::mutex m_reqInfoMutex;
    std::atomic<uint32_t> m_dataFilter {1};
    std::unordered_map<uint32_t, ChrGroupReqInfo> m_groupReqInfos;
    std::mutex m_groupReqInfoMutex;
    KivIndCache m_indCache;
    ConfigXmlParser m_configXmlParser;
    std::atomic<uint64_t> m_systemTime {0};
    std::atomic<uint64_t> m_sliceTime {0};
    std::atomic<bool> m_chrSwitchOk {false};
    std::atomic<bool> m_rptStopping {false};

    std::mutex m_timeoutWaitMutex;
    std::condition_variable m_timeoutWaitCv;
    bool m_timeoutStopping = false;

    std::mutex m_senderMutex;
    KernelSender m_kernelSender;
};

} // namespace ZeKivService

#endif
