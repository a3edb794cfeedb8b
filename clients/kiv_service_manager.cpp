// Client registry: entries, data format and subscription masks.
#include "clients/kiv_service_manager.h"

#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr uint32_t DATA_FORMAT_REQ_MIN_LEN = 12;
constexpr uint32_t DATA_FORMAT_OFFSET = 8;
constexpr uint32_t SERVICE_OPTION_CNF_PORT = 5000;
constexpr uint32_t SERVICE_OPTION_IND_PORT = 5001;
constexpr uint32_t SERVICE_OPTION_AMC_PORT = 5002;
constexpr uint32_t SERVICE_OPTION_MAX_MSG = 65536;
} // namespace

KivServiceManager &KivServiceManager::GetInstance()
{
    static KivServiceManager instance;
    return instance;
}

bool KivServiceManager::RegisterService()
{
    KIV_LOGI("Options: %u, %u, %u, %u, %u", ZE_MSG_MAGIC, SERVICE_OPTION_CNF_PORT, SERVICE_OPTION_IND_PORT,
             SERVICE_OPTION_AMC_PORT, SERVICE_OPTION_MAX_MSG);
    return true;
}

void KivServiceManager::StopService() {}

bool KivServiceManager::GetClientInfo(uint32_t clientId, uint32_t &funcFilter, uint32_t &dataFormat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)funcFilter;
    (void)dataFormat;
    KIV_LOGE("clientId not found: %u", clientId);
    return false;
}

void KivServiceManager::ProcDataFormatReq(uint32_t clientId, const uint8_t *payload, uint32_t length)
{
    if (payload == nullptr || length < DATA_FORMAT_REQ_MIN_LEN) {
        KIV_LOGE("invalid msg data, clientId: %u, msgLen: %u", clientId, length);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)DATA_FORMAT_OFFSET;
    KIV_LOGE("ProcDataFormatReq, ClientId not found: %u", clientId);
}

bool KivServiceManager::CheckDataFilter(uint32_t dataFilter, uint32_t funcFilter)
{
    KIV_LOGD("CheckDataFilter, dataFilter: %x, funcFilter: %x", dataFilter, funcFilter);
    return (dataFilter & funcFilter) != 0;
}

} // namespace ZeKivService
