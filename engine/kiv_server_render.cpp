// Records to JSON text and their data filters.
#include "engine/kiv_server.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {

bool KivServer::GetDataFilter(uint64_t msgKey, uint32_t &dataFilter)
{
    uint32_t override = m_dataFilter.load();
    if (override != 0) {
        dataFilter = override;
        return true;
    }
    // The renderer is not linked in yet.
    KIV_LOGE("init msg parser failed");
    KIV_LOGE("GetFilter failed, msgKey: 0x%lx", static_cast<unsigned long>(msgKey));
    return false;
}

bool KivServer::GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText)
{
    (void)data;
    (void)jsonText;
    KIV_LOGD("about to parse, msgKey: 0x%lx, msgLen: %u", static_cast<unsigned long>(msgKey), len);
    // The renderer is not linked in yet.
    KIV_LOGE("init msg parser failed");
    return false;
}

} // namespace ZeKivService
