/* Rendering records through the msgparser API: ZeJsonMsg per lookup, ZeJsonRenderCache for streams. */
#include "tools/kiv_decode/record_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "hilog/log.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_decode/decode_text.h"

namespace KivDecode {

LogCollector::LogCollector(bool echo) : m_echo(echo)
{
    HiLogSetHook(
        [](const HiLogEntry *entry, void *context) { Hook(entry, context); }, this);
}

LogCollector::~LogCollector()
{
    HiLogSetHook(nullptr, nullptr);
}

void LogCollector::Hook(const void *raw, void *context)
{
    const auto *entry = static_cast<const HiLogEntry *>(raw);
    auto *self = static_cast<LogCollector *>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (entry->level == LOG_ERROR && self->m_firstError.empty() && entry->text != nullptr) {
        self->m_firstError = entry->text;
    }
    if (self->m_echo) {
        fprintf(stderr, "[log %d] %s\n", static_cast<int>(entry->level), entry->text != nullptr ? entry->text : "");
    }
}

void LogCollector::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstError.clear();
}

std::string LogCollector::FirstError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstError;
}

bool CheckDatabase(const std::string &dbPath, std::string &error)
{
    struct stat st;
    if (stat(dbPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(dbPath.c_str(), R_OK) != 0) {
        error = "cannot read the database " + dbPath;
        return false;
    }
    return true;
}

namespace {

std::string WithLog(LogCollector *log, const std::string &what)
{
    std::string first = log != nullptr ? log->FirstError() : std::string();
    return first.empty() ? what : what + ": " + first;
}

void ResetLog(LogCollector *log)
{
    if (log != nullptr) {
        log->Reset();
    }
}

} // namespace

std::string RecordDecoder::Reason(const std::string &what) const
{
    return WithLog(m_log, what);
}

std::shared_ptr<ZeJsonMsg> RecordDecoder::OpenRenderer(std::string &error) const
{
    if (!CheckDatabase(m_dbPath, error)) {
        return nullptr;
    }
    ResetLog(m_log);
    std::shared_ptr<ZeJsonMsg> renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    if (renderer == nullptr || !renderer->Open(m_dbPath)) {
        error = Reason("cannot open the database " + m_dbPath);
        return nullptr;
    }
    return renderer;
}

RenderResult RecordDecoder::Render(uint64_t key, const std::vector<uint8_t> &bytes, std::string &text,
                                   std::string &error) const
{
    std::shared_ptr<ZeJsonMsg> renderer = OpenRenderer(error);
    if (renderer == nullptr) {
        return RenderResult::FAILED;
    }
    std::string out;
    // The renderer leaves the text untouched for a record that is not uploaded; it never renders "".
    if (!renderer->GetJsonContent(key, bytes.data(), static_cast<unsigned int>(bytes.size()), out)) {
        error = Reason("cannot render record " + KivDbGen::KeyToText(key));
        return RenderResult::FAILED;
    }
    if (out.empty()) {
        return RenderResult::NOT_UPLOADED;
    }
    text = out;
    return RenderResult::TEXT;
}

bool RecordDecoder::Filter(uint64_t key, unsigned int &filter, std::string &error) const
{
    std::shared_ptr<ZeJsonMsg> renderer = OpenRenderer(error);
    if (renderer == nullptr) {
        return false;
    }
    if (!renderer->GetFilter(key, filter)) {
        error = Reason("no filter for " + KivDbGen::KeyToText(key));
        return false;
    }
    return true;
}

bool RecordDecoder::CacheFlag(uint64_t key, bool &cacheFlag, std::string &error) const
{
    std::shared_ptr<ZeJsonMsg> renderer = OpenRenderer(error);
    if (renderer == nullptr) {
        return false;
    }
    if (!renderer->GetAppCache(key, cacheFlag)) {
        error = Reason("no cache flag for " + KivDbGen::KeyToText(key));
        return false;
    }
    return true;
}

bool StreamDecoder::Open(const std::string &dbPath, std::string &error)
{
    if (!CheckDatabase(dbPath, error)) {
        return false;
    }
    ResetLog(m_log);
    if (!m_cache.Open(dbPath)) {
        error = Reason("cannot open the database " + dbPath);
        return false;
    }
    return true;
}

std::string StreamDecoder::Reason(const std::string &what) const
{
    return WithLog(m_log, what);
}

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string Dump(const OrderedJson &line)
{
    // Input bytes echoed in messages may be anything; never throw on them.
    return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool IsBlank(const std::string &line)
{
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

} // namespace

std::string StreamDecoder::ProcessLine(const std::string &line)
{
    if (IsBlank(line)) {
        return std::string();
    }
    OrderedJson out = OrderedJson::object();
    out["key"] = nullptr;
    nlohmann::json in = nlohmann::json::parse(line, nullptr, false);
    if (in.is_discarded() || !in.is_object()) {
        out["error"] = "line is not a JSON object";
        return Dump(out);
    }
    // Only a plain value is echoed: a list or object may nest deep enough to overflow the printer.
    if (in.contains("key") && !in["key"].is_structured()) {
        out["key"] = in["key"];
    }
    uint64_t key = 0;
    std::string error;
    if (!in.contains("key") || !in["key"].is_string() || !KivDbGen::ParseKeyArg(in["key"].get<std::string>(), key, error)) {
        out["error"] = "\"key\" must be a message key text such as \"0x0000010100000001\"";
        return Dump(out);
    }
    std::vector<uint8_t> bytes;
    if (!in.contains("hex") || !in["hex"].is_string()) {
        out["error"] = "\"hex\" must be the record bytes as hex text";
        return Dump(out);
    }
    if (!ParseHex(in["hex"].get<std::string>(), bytes, error)) {
        out["error"] = "\"hex\": " + error;
        return Dump(out);
    }
    ResetLog(m_log);
    std::string text;
    if (!m_cache.GetJsonContent(key, bytes.data(), static_cast<unsigned int>(bytes.size()), text)) {
        out["error"] = Reason("cannot render the record");
        return Dump(out);
    }
    if (text.empty()) {
        out["json"] = nullptr;
        return Dump(out);
    }
    bool lossy = false;
    std::string repaired = RepairUtf8(text, lossy);
    OrderedJson parsed = OrderedJson::parse(repaired, nullptr, false);
    if (parsed.is_discarded()) {
        out["error"] = "the rendered text is not valid JSON";
        out["text"] = repaired;
        return Dump(out);
    }
    out["json"] = parsed;
    if (lossy) {
        out["lossy"] = true;
    }
    return Dump(out);
}

} // namespace KivDecode
