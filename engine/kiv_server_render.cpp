// Records to JSON text and their data filters, through the renderer's reuse path.
#include "engine/kiv_record_render.h"
#include "engine/kiv_server.h"
#include "msgparser/ze_json_render_cache.h"
#include "system_path.h"
#include "utils/kiv_logger.h"

#include <cstdlib>

namespace ZeKivService {
namespace {
// The database path under the current system root, built again only when the root changes
// (per thread: report and timeout threads render at once).
const std::string &MsgDbPath()
{
    thread_local bool built = false;
    thread_local std::string root;
    thread_local std::string path;
    const char *env = getenv("KIV_SYSROOT");
    const char *now = (env != nullptr) ? env : "";
    if (!built || root != now) {
        root = now;
        path = SystemPath(CHR_MSG_DB_PATH);
        built = true;
    }
    return path;
}
} // namespace

// The shared render cache keeps trees between records; report and timeout threads may render at once.
ZeJsonRenderCache *KivRecordRender::Renderer()
{
    ZeJsonRenderCache *renderer = &ZeJsonRenderCache::GetInstance();
    if (!renderer->Bind(MsgDbPath())) {
        KIV_LOGE("init msg parser failed");
        return nullptr;
    }
    return renderer;
}

bool KivRecordRender::GetDataFilter(uint64_t msgKey, uint32_t &dataFilter)
{
    ZeJsonRenderCache *renderer = Renderer();
    if (renderer == nullptr) {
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

bool KivRecordRender::GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText)
{
    ZeJsonRenderCache *renderer = Renderer();
    if (renderer == nullptr) {
        return false;
    }
    KIV_LOGD("about to parse, msgKey: 0x%lx, msgLen: %u", static_cast<unsigned long>(msgKey), len);
    if (!renderer->GetJsonContent(static_cast<unsigned long>(msgKey), data, len, jsonText)) {
        KIV_LOGE("GetJsonContent failed");
        return false;
    }
    return true;
}

bool KivServer::GetDataFilter(uint64_t msgKey, uint32_t &dataFilter)
{
    uint32_t override = m_dataFilter.load();
    if (override != 0) {
        dataFilter = override;
        return true;
    }
    return KivRecordRender::GetDataFilter(msgKey, dataFilter);
}

bool KivServer::GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText)
{
    return KivRecordRender::GetJsonText(msgKey, data, len, jsonText);
}

} // namespace ZeKivService
