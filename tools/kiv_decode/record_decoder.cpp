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
// The number after label in text, or -1.
long long NumberAfter(const std::string &text, const std::string &label)
{
    size_t pos = text.find(label);
    if (pos == std::string::npos) {
        return -1;
    }
    pos += label.size();
    size_t end = text.find_first_not_of("0123456789", pos);
    std::string digits = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return digits.empty() || digits.size() > 18 ? -1 : std::stoll(digits);
}
} // namespace

std::string UserReason(const std::string &logLine, uint64_t key, const std::string &dbPath)
{
    if (logLine.find("sqlite3_prepare") != std::string::npos || logLine.find("not a database") != std::string::npos) {
        return "not a message database: " + dbPath;
    }
    if (logLine.find("LoadTreeByIds") != std::string::npos) {
        return "no record type " + KivDbGen::KeyToText(key) + " in the database";
    }
    long long need = NumberAfter(logLine, "struSize: ");
    long long have = NumberAfter(logLine, "bufferLen: ");
    if (need >= 0 && have >= 0) {
        return "the record has " + std::to_string(have) + " bytes, its type needs " + std::to_string(need);
    }
    return std::string();
}

namespace {

std::string WithLog(LogCollector *log, const std::string &what, uint64_t key, const std::string &dbPath)
{
    std::string first = log != nullptr ? log->FirstError() : std::string();
    std::string reason = UserReason(first, key, dbPath);
    // Without the record type or the database there is nothing to add to the reason.
    if (reason.empty() || reason.rfind("not a message database", 0) == 0 || reason.rfind("no record type", 0) == 0) {
        return reason.empty() ? what : reason;
    }
    return what + ": " + reason;
}

void ResetLog(LogCollector *log)
{
    if (log != nullptr) {
        log->Reset();
    }
}

} // namespace

std::string RecordDecoder::Reason(const std::string &what, uint64_t key) const
{
    return WithLog(m_log, what, key, m_dbPath);
}

std::shared_ptr<ZeJsonMsg> RecordDecoder::OpenRenderer(std::string &error) const
{
    if (!CheckDatabase(m_dbPath, error)) {
        return nullptr;
    }
    ResetLog(m_log);
    std::shared_ptr<ZeJsonMsg> renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    if (renderer == nullptr || !renderer->Open(m_dbPath)) {
        error = "not a message database: " + m_dbPath;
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
        error = Reason("cannot render record " + KivDbGen::KeyToText(key), key);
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
        error = Reason("no filter for " + KivDbGen::KeyToText(key), key);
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
        error = Reason("no cache flag for " + KivDbGen::KeyToText(key), key);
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
    m_dbPath = dbPath;
    if (!m_cache.Open(dbPath)) {
        error = "not a message database: " + dbPath;
        return false;
    }
    return true;
}

std::string StreamDecoder::Reason(const std::string &what, uint64_t key) const
{
    return WithLog(m_log, what, key, m_dbPath);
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

// A key is a JSON number (not negative, no fraction) or the text of one.
bool StreamKey(const nlohmann::json &in, uint64_t &key)
{
    auto it = in.find("key");
    if (it == in.end()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        key = it->get<uint64_t>();
        return true;
    }
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        key = static_cast<uint64_t>(v);
        return v >= 0;
    }
    std::string error;
    return it->is_string() && KivDbGen::ParseKeyArg(it->get<std::string>(), key, error);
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
    if (in.contains("key")) {
        out["key"] = in["key"];
    }
    uint64_t key = 0;
    std::string error;
    if (!StreamKey(in, key)) {
        out["error"] = "\"key\" must be a message key: a number (65537) or its text (\"0x0000010100000001\")";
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
        out["error"] = Reason("cannot render the record", key);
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
