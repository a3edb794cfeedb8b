// Records to JSON text and their data filters, through the renderer's reuse path.
#include "engine/kiv_server.h"
#include "msgparser/ze_json_render_cache.h"
#include "system_path.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// The shared render cache keeps trees between records; report and timeout threads may render at once.
bool OpenRenderer(ZeJsonRenderCache *&renderer)
{
    renderer = &ZeJsonRenderCache::GetInstance();
    if (!renderer->Open(SystemPath(CHR_MSG_DB_PATH))) {
        KIV_LOGE("init msg parser failed");
        return false;
    }
    return true;
}
} // namespace

bool KivServer::GetDataFilter(uint64_t msgKey, uint32_t &dataFilter)
{
    uint32_t override = m_dataFilter.load();
    if (override != 0) {
        dataFilter = override;
        return true;
    }
    ZeJsonRenderCache *renderer = nullptr;
    if (!OpenRenderer(renderer)) {
        return false;
    }
    unsigned int filter = 0;
    if (!renderer->GetFilter(static_cast<unsigned long>(msgKey), filter)) {
        KIV_LOGE("GetFilter failed, msgKey: 0x%lx", static_cast<unsigned long>(msgKey));
        return false;
    }
    dataFilter = filter;
    return true;
}

bool KivServer::GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText)
{
    ZeJsonRenderCache *renderer = nullptr;
    if (!OpenRenderer(renderer)) {
        return false;
    }
    KIV_LOGD("about to parse, msgKey: 0x%lx, msgLen: %u", static_cast<unsigned long>(msgKey), len);
    if (!renderer->GetJsonContent(static_cast<unsigned long>(msgKey), data, len, jsonText)) {
        KIV_LOGE("GetJsonContent failed");
        return false;
    }
    return true;
}

} // namespace ZeKivService
