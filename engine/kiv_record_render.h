#ifndef KIV_ENGINE_KIV_RECORD_RENDER_H
#define KIV_ENGINE_KIV_RECORD_RENDER_H

#include <cstdint>
#include <string>

class ZeJsonRenderCache;

namespace ZeKivService {

// The engine's rendering of one record: the process-wide render cache, bound to the message
// database under the system root. The database file is checked at most once a second (and
// whenever the root names another file), not per record.
class KivRecordRender {
public:
    static bool GetJsonText(uint64_t msgKey, const uint8_t *data, uint32_t len, std::string &jsonText);
    static bool GetDataFilter(uint64_t msgKey, uint32_t &dataFilter);

private:
    // The cache bound to the database, or null (logged) when the database cannot be read.
    static ZeJsonRenderCache *Renderer();
};

} // namespace ZeKivService

#endif
