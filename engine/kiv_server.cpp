#include "engine/kiv_server.h"

#include <ctime>
#include <new>
#include <utility>

#include "securec.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

KivServer &KivServer::GetInstance()
{
    static KivServer instance;
    return instance;
}

KivServer::KivServer()
{
    KIV_LOGI("KivServer::KivServer() init ok");
}

KivServer::~KivServer()
{
    FreeBuffer();
}

int64_t KivServer::MonotonicSeconds()
{
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

uint32_t KivServer::GenMsgSn()
{
    return m_msgSn.fetch_add(1) + 1;
}

bool KivServer::InitBuffer()
{
    if (m_recvMsgBuf == nullptr) {
        m_recvMsgBuf = new (std::nothrow) uint8_t[KIV_RECV_MSG_BUF_LEN];
        if (m_recvMsgBuf == nullptr) {
            KIV_LOGE("malloc m_recvMsgBuf failed");
            return false;
        }
    }
    m_recvMsgOffset = KIV_RECV_MSG_OFFSET;
    m_discardSegments = false;
    // Kernel requests are built in a buffer of each sending call, so no shared request buffer.
    KIV_LOGI("Init buffer succeed");
    return true;
}

void KivServer::FreeBuffer()
{
    delete[] m_recvMsgBuf;
    m_recvMsgBuf = nullptr;
    KIV_LOGI("Free buffer succeed");
}

bool KivServer::LoadConfig(const std::string &path)
{
    return m_configXmlParser.LoadConfig(path);
}

bool KivServer::CacheReqInfo(uint32_t msgSn, uint32_t msgType, uint32_t clientId, const KitFlag &kitFlag,
                             const std::vector<ChrFlag> &chrFlags)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    auto cnt = static_cast<unsigned int>(m_reqInfos.size());
    if (m_reqInfos.size() >= REQ_INFO_MAX_CNT) {
        KIV_LOGW("req ignored, msgSn: %u, clientId: %u, cnt: %u", msgSn, clientId, cnt);
        return false;
    }
    ChrReqInfo info;
    info.clientId = clientId;
    info.reqTime = MonotonicSeconds();
    info.kitFlag = kitFlag;
    info.msgType = msgType;
    info.chrFlags = chrFlags;
    m_reqInfos[msgSn] = std::move(info);
    KIV_LOGD("req cached, msgSn: %u, clientId: %u, cnt: %u", msgSn, clientId,
             static_cast<unsigned int>(m_reqInfos.size()));
    return true;
}

void KivServer::PutReqInfo(const ChrReqInfo &info, uint32_t msgSn)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    m_reqInfos[msgSn] = info;
}

bool KivServer::TakeReqInfo(ChrReqInfo &info, uint32_t msgSn)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    auto it = m_reqInfos.find(msgSn);
    if (it == m_reqInfos.end()) {
        return false;
    }
    info = std::move(it->second);
    m_reqInfos.erase(it);
    return true;
}

void KivServer::RemoveReqInfo(uint32_t msgSn)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    m_reqInfos.erase(msgSn);
}

bool KivServer::GetReqInfo(uint32_t msgSn, ChrReqInfo &info)
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    auto it = m_reqInfos.find(msgSn);
    if (it == m_reqInfos.end()) {
        return false;
    }
    info = it->second;
    return true;
}

size_t KivServer::GetReqInfoCount()
{
    std::lock_guard<std::mutex> lock(m_reqInfoMutex);
    return m_reqInfos.size();
}

size_t KivServer::GetGroupReqInfoCount()
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    return m_groupReqInfos.size();
}

bool KivServer::CacheGroupReqInfo(uint32_t groupMsgSn, uint32_t clientId, const KitFlag &kitFlag,
                                  ChrGroupHead &groupHead)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto cnt = static_cast<unsigned int>(m_groupReqInfos.size());
    if (m_groupReqInfos.size() >= GROUP_REQ_INFO_MAX_CNT) {
        KIV_LOGW("group req ignored, msgSn: %u, clientId: %u, cnt: %u", groupMsgSn, clientId, cnt);
        return false;
    }
    if (m_groupReqInfos.find(groupMsgSn) != m_groupReqInfos.end()) {
        KIV_LOGE("Duplicate msgSn, clientId: %u, msgSn: %u, cnt: %u", clientId, groupMsgSn, cnt);
        return false;
    }
    ChrGroupReqInfo info;
    info.clientId = clientId;
    info.reqTime = MonotonicSeconds();
    info.kitFlag = kitFlag;
    info.groupHead.msgInfo = groupHead.msgInfo;
    info.groupHead.msgTotal = groupHead.msgTotal;
    info.groupHead.isSceneQuery = groupHead.isSceneQuery;
    info.groupHead.cnfDatas = std::move(groupHead.cnfDatas);
    groupHead.cnfDatas.clear();
    m_groupReqInfos.emplace(groupMsgSn, std::move(info));
    KIV_LOGD("group req cached, clientId: %u, msgSn: %u, cnt: %u", clientId, groupMsgSn,
             static_cast<unsigned int>(m_groupReqInfos.size()));
    return true;
}

bool KivServer::GetGroupConfigInfo(uint32_t groupMsgSn, uint32_t &clientId, uint8_t &configType, KitFlag &kitFlag)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto it = m_groupReqInfos.find(groupMsgSn);
    if (it == m_groupReqInfos.end()) {
        return false;
    }
    uint32_t word = it->second.groupHead.ConfigTypeWord();
    if (word != PRIORITY_CONFIG_TYPE && word != BLACK_LIST_CONFIG_TYPE) {
        KIV_LOGE("invalid configType: %u, groupSn: %u", word, groupMsgSn);
        return false;
    }
    configType = static_cast<uint8_t>(word & 0xFF);
    clientId = it->second.clientId;
    kitFlag = it->second.kitFlag;
    m_groupReqInfos.erase(it);
    return true;
}

uint16_t KivServer::GetSceneId(uint32_t groupMsgSn)
{
    std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
    auto it = m_groupReqInfos.find(groupMsgSn);
    return (it == m_groupReqInfos.end()) ? 0 : it->second.groupHead.msgInfo.sceneId;
}

void KivServer::ResetState()
{
    {
        std::lock_guard<std::mutex> lock(m_reqInfoMutex);
        m_reqInfos.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_groupReqInfoMutex);
        m_groupReqInfos.clear();
    }
    m_indCache.Clear();
    m_recvMsgOffset = KIV_RECV_MSG_OFFSET;
    m_discardSegments = false;
    m_chrSwitchOk.store(false);
}

void KivServer::SetKernelSender(KernelSender sender)
{
    std::lock_guard<std::mutex> lock(m_senderMutex);
    m_kernelSender = std::move(sender);
}

} // namespace ZeKivService
