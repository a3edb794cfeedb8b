/* Rendering records through the msgparser API: ZeJsonMsg per lookup, ZeJsonRenderCache for streams. */
#include "tools/kiv_decode/record_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "hilog/log.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_json_render_cache.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"
#include "tools/kiv_decode/decode_text.h"
#include "tools/kiv_decode/json_check.h"

namespace KivDecode {

// Only ERROR entries are needed unless they are echoed: lower levels are not even formatted.
LogCollector::LogCollector(bool echo) : m_echo(echo)
{
    HiLogSetHookAtLevel([](const HiLogEntry *entry, void *context) { Hook(entry, context); }, this,
                        echo ? LOG_LEVEL_MIN : LOG_ERROR);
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

const char *const BAD_KEY = "\"key\" must be a message key: a number (65537) or its text (\"0x0000010100000001\")";

bool IsBlank(const std::string &line)
{
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A key is the text of a number or a JSON number (not negative, no fraction): its text.
bool StreamKeyText(const nlohmann::json &key, std::string &text)
{
    if (key.is_string()) {
        text = key.get<std::string>();
        return true;
    }
    if (key.is_number_unsigned()) {
        text = std::to_string(key.get<uint64_t>());
        return true;
    }
    if (key.is_number_integer() && key.get<int64_t>() >= 0) {
        text = std::to_string(key.get<int64_t>());
        return true;
    }
    return false;
}
} // namespace

namespace {
std::string JsonString(const std::string &text)
{
    return Dump(OrderedJson(text));
}

// An answer line: the key as the line gave it (JSON text), then one member (name, JSON text).
std::string Answer(const std::string &keyJson, const char *name, const std::string &valueJson)
{
    std::string line;
    line.reserve(keyJson.size() + valueJson.size() + 24);
    line += "{\"key\":";
    line += keyJson;
    line += ",\"";
    line += name;
    line += "\":";
    line += valueJson;
    line += '}';
    return line;
}

// The key and hex texts of a line (hasHex: whether the line holds a hex text) and the line's key
// as JSON text, or false with the answer line set.
bool ReadStreamLine(const std::string &line, std::string &keyJson, std::string &keyText, std::string &hexText,
                    bool &hasHex, std::string &answer)
{
    keyJson = "null";
    hasHex = true;
    if (SplitPlainLine(line, keyText, hexText)) {
        // The plain form holds no character that needs an escape.
        keyJson.assign(1, '"');
        keyJson += keyText;
        keyJson += '"';
        return true;
    }
    nlohmann::json in = nlohmann::json::parse(line, nullptr, false);
    if (in.is_discarded() || !in.is_object()) {
        answer = Answer(keyJson, "error", JsonString("line is not a JSON object"));
        return false;
    }
    // Only a plain value is echoed: a list or object may nest deep enough to overflow the printer.
    if (in.contains("key") && !in["key"].is_structured()) {
        keyJson = Dump(OrderedJson(in["key"]));
    }
    if (!in.contains("key") || !StreamKeyText(in["key"], keyText)) {
        answer = Answer(keyJson, "error", JsonString(BAD_KEY));
        return false;
    }
    hasHex = in.contains("hex") && in["hex"].is_string();
    hexText = hasHex ? in["hex"].get<std::string>() : std::string();
    return true;
}
} // namespace

std::string StreamDecoder::ProcessLine(const std::string &line)
{
    std::string out;
    ProcessLine(line, out);
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

void StreamDecoder::ProcessLine(const std::string &line, std::string &out)
{
    if (IsBlank(line)) {
        return;
    }
    std::string answer;
    bool hasHex = true;
    if (!ReadStreamLine(line, m_keyJson, m_keyText, m_hexText, hasHex, answer) || !RenderLine(hasHex, out, answer)) {
        out += answer;
    }
    out += '\n';
}

bool StreamDecoder::RenderLine(bool hasHex, std::string &out, std::string &answer)
{
    uint64_t key = 0;
    std::string error;
    if (!KivDbGen::ParseKeyArg(m_keyText, key, error)) {
        answer = Answer(m_keyJson, "error", JsonString(BAD_KEY));
        return false;
    }
    if (!hasHex) {
        answer = Answer(m_keyJson, "error", JsonString("\"hex\" must be the record bytes as hex text"));
        return false;
    }
    if (!ParseHex(m_hexText, m_bytes, error)) {
        answer = Answer(m_keyJson, "error", JsonString("\"hex\": " + error));
        return false;
    }
    ResetLog(m_log);
    // The renderer leaves the text as it was for a record that is not uploaded.
    m_text.clear();
    if (!m_cache.GetJsonContent(key, m_bytes.data(), static_cast<unsigned int>(m_bytes.size()), m_text)) {
        answer = Answer(m_keyJson, "error", JsonString(Reason("cannot render the record", key)));
        return false;
    }
    if (m_text.empty()) {
        answer = Answer(m_keyJson, "json", "null");
        return false;
    }
    bool lossy = false;
    // Plain ASCII, the usual case, needs no repair and no copy.
    bool ascii = std::all_of(m_text.begin(), m_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string &text = ascii ? m_text : (m_repaired = RepairUtf8(m_text, lossy));
    // The text goes out as the renderer wrote it; it is only checked, not parsed into a tree.
    if (!IsJsonText(text)) {
        answer = Answer(m_keyJson, "error", JsonString("the rendered text is not valid JSON"));
        answer.pop_back();
        answer += ",\"text\":" + JsonString(text) + "}";
        return false;
    }
    out += "{\"key\":";
    out += m_keyJson;
    out += ",\"json\":";
    out += text;
    out += lossy ? ",\"lossy\":true}" : "}";
    return true;
}

} // namespace KivDecode
