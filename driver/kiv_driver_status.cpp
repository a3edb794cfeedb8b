// The service status for the embedding host: one JSON object gathered from every layer.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "channels/kiv_netlink.h"
#include "clients/kiv_service_manager.h"
#include "driver/kiv_driver_api.h"
#include "driver/kiv_manager.h"
#include "engine/config_types.h"
#include "engine/kiv_ind_cache.h"
#include "engine/kiv_request_cache.h"
#include "engine/kiv_server.h"
#include "msgparser/ze_json_render_cache.h"
#include "securec.h"
#include "system_path.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
// Wraps text in quotes and escapes the quote, the backslash and bytes below 0x20, so a"b comes out
// as "a\"b". Bytes from 0x80 up pass through unchanged, so the result is valid UTF-8 only when the
// input is.
std::string Quote(const std::string &text)
{
    std::string out = "\"";
    // Unsigned matters: as a signed char, a byte such as 0xC3 would be negative, pass the c < 0x20
    // test and be written as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            (void)snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char *Bool(bool value)
{
    return value ? "true" : "false";
}

std::string Cache(size_t count, size_t limit)
{
    return "{\"count\":" + std::to_string(count) + ",\"limit\":" + std::to_string(limit) + "}";
}

// Adds at most one reason to degraded. The tests run from cause to consequence, so an unresolved
// family hides the reader and switch states, which would then be mere results of it.
std::string ModemChannel(std::vector<std::string> &degraded)
{
    ZeNetlink::KivNetlink &netlink = ZeNetlink::KivNetlink::GetInstance();
    KivServer &server = KivServer::GetInstance();
    // The four values are read once into locals, so the reason and the JSON fields below cannot
    // contradict each other.
    uint32_t familyId = netlink.GetResolvedFamilyId();
    bool reader = netlink.IsReaderRunning();
    bool wanted = server.IsChrSwitchWantedOn();
    bool confirmed = server.IsChrSwitchOk();
    if (familyId == 0) {
        degraded.push_back("modem channel not connected: family id not resolved");
    } else if (!reader) {
        degraded.push_back("modem channel not connected: reader not running");
    } else if (wanted && !confirmed) {
        // A switch that is wanted off counts as healthy even when unconfirmed.
        degraded.push_back("CHR switch on not confirmed by the modem");
    }
    ZeNetlink::KivNetlinkStats::Snapshot stats = netlink.Stats().Get();
    std::string errors;
    // Runs up to COUNT, so an error kind added before it appears in the output without a change
    // here; stats.errors needs an element for each kind.
    for (int i = 0; i < static_cast<int>(ZeNetlink::NetlinkError::COUNT); ++i) {
        errors += std::string(errors.empty() ? "" : ",") + Quote(ZeNetlink::NetlinkErrorName(
                      static_cast<ZeNetlink::NetlinkError>(i))) + ":" + std::to_string(stats.errors[i]);
    }
    // The leading std::string makes the chain a string concatenation; two plain character pointers
    // cannot be added.
    return std::string("{\"connected\":") + Bool(familyId != 0 && reader) +
           ",\"family_resolved\":" + Bool(familyId != 0) + ",\"family_id\":" + std::to_string(familyId) +
           ",\"chr_switch\":{\"wanted\":" + Quote(wanted ? "on" : "off") + ",\"confirmed\":" + Bool(confirmed) +
           "},\"datagrams_in\":" + std::to_string(stats.datagramsIn) +
           ",\"datagrams_out\":" + std::to_string(stats.datagramsOut) +
           ",\"bytes_in\":" + std::to_string(stats.bytesIn) + ",\"bytes_out\":" + std::to_string(stats.bytesOut) +
           ",\"errors\":{" + errors + "}}";
}

std::string Configuration(std::vector<std::string> &degraded)
{
    KivServer &server = KivServer::GetInstance();
    std::string path = ChrConfigFilePath();
    bool loaded = server.IsConfigLoaded();
    if (!loaded) {
        degraded.push_back("configuration not loaded: " + path);
    }
    // The scene count is reported even when loaded is false, so read the two fields together.
    return "{\"path\":" + Quote(path) + ",\"loaded\":" + Bool(loaded) +
           ",\"scenes\":" + std::to_string(server.GetConfig().SceneCount()) + "}";
}

std::string Database(std::vector<std::string> &degraded)
{
    std::string path = SystemPath(CHR_MSG_DB_PATH);
    // Tests for readability at this moment, so a file that exists but may not be read also gives
    // present as false.
    bool present = access(path.c_str(), R_OK) == 0;
    if (!present) {
        degraded.push_back("message database not readable: " + path);
    }
    // Opened on the first record that needs it.
    return "{\"path\":" + Quote(path) + ",\"present\":" + Bool(present) +
           ",\"loaded\":" + Bool(ZeJsonRenderCache::GetInstance().IsOpen()) + "}";
}

std::string Clients()
{
    std::string out = "[";
    for (const KivClientStatus &c : KivServiceManager::GetInstance().ClientStatus()) {
        // The opening bracket already makes the size 1, so the comma appears from the second
        // client on.
        out += std::string(out.size() > 1 ? "," : "") + "{\"id\":" + std::to_string(c.clientId) +
               ",\"mask\":" + std::to_string(c.funcFilter) + ",\"format\":" + std::to_string(c.dataFormat) +
               ",\"pid\":" + std::to_string(c.pid) + ",\"remote\":" + Bool(c.remote) + "}";
    }
    return out + "]";
}

std::string Ring()
{
    ZeRingBuffer::KivRingBuffer &ring = KivManager::GetInstance().Ring();
    int size = ring.GetSize();
    int free = ring.GetFreeBytes();
    // For a size of 131072, 131071 free bytes give 0 used and 131000 give 71. Without the size
    // test a ring of size 0 would yield a negative figure.
    int used = (size > 0) ? size - 1 - free : 0; // one byte always stays free
    // Size and free bytes come from separate calls, hence the clamp to zero on the result.
    return "{\"size\":" + std::to_string(size) + ",\"used\":" + std::to_string(used < 0 ? 0 : used) +
           ",\"packets\":" + std::to_string(ring.GetPacketCount()) + "}";
}

std::string Threads()
{
    KivServer::ThreadState state = KivServer::GetInstance().GetThreadState();
    return std::string("{\"MsgRptThread\":") + Bool(state.msgRpt) + ",\"TimeoutThread\":" + Bool(state.timeout) +
           ",\"AmcMsgRptThread\":" + Bool(state.amcRpt) +
           ",\"NetlinkRecvThread\":" + Bool(ZeNetlink::KivNetlink::GetInstance().IsReaderRunning()) + "}";
}

std::string StatusJson()
{
    KivServer &server = KivServer::GetInstance();
    std::vector<std::string> degraded;
    // These three calls fill degraded and must finish before the reasons are joined. Separate
    // statements also fix the order of the reasons, which operands inside one long expression
    // would not.
    std::string channel = ModemChannel(degraded);
    std::string config = Configuration(degraded);
    std::string database = Database(degraded);
    std::string caches = "{\"single\":" + Cache(server.Requests().GetReqInfoCount(), REQ_INFO_MAX_CNT) +
                         ",\"group\":" + Cache(server.Requests().GetGroupReqInfoCount(), GROUP_REQ_INFO_MAX_CNT) +
                         ",\"indication\":" + Cache(server.GetIndDataCount(), KivIndCache::MAX_ENTRIES) + "}";
    std::string reasons;
    for (const std::string &reason : degraded) {
        reasons += std::string(reasons.empty() ? "" : ",") + Quote(reason);
    }
    return "{\"modem_channel\":" + channel + ",\"configuration\":" + config + ",\"database\":" + database +
           ",\"clients\":" + Clients() + ",\"caches\":" + caches + ",\"ring\":" + Ring() +
           ",\"threads\":" + Threads() + ",\"degraded\":[" + reasons + "]}";
}
} // namespace
} // namespace ZeKivService

// Returns the full text length without the terminator, as snprintf does, or -1 when the copy
// fails. A null buffer or zero size just measures. The text is gathered anew on each call, so its
// length may change between measuring and copying.
extern "C" __attribute__((visibility("default"))) int KivDriverStatusJson(char *buf, size_t size)
{
    std::string text = ZeKivService::StatusJson();
    if (buf != nullptr && size > 0) {
        // With 500 bytes of text and a size of 100, 99 bytes are copied, the zero goes to index 99
        // and 500 is returned. A result not below size therefore means the JSON was cut and will
        // not parse.
        size_t copy = (text.size() < size) ? text.size() : size - 1;
        // A size of 1 leaves nothing to copy, and the buffer then receives just the terminator.
        if (copy > 0 && memcpy_s(buf, size, text.data(), copy) != EOK) {
            KIV_LOGE("status copy failed, size: %zu", size);
            return -1;
        }
        buf[copy] = '\0';
    }
    return static_cast<int>(text.size());
}

extern "C" __attribute__((visibility("default"))) int KivDriverSetDatagramTap(KivDriverDatagramTap tap, void *context)
{
    // A null tap takes the same path and is logged as detached.
    ZeNetlink::KivNetlink::GetInstance().Stats().SetTap(tap, context);
    KIV_LOGI("kernel channel capture %s", (tap != nullptr) ? "attached" : "detached");
    return 0;
}
