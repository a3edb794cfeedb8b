/* kiv_decode's work: render records with a message database, one at a time or as a stream. */
#ifndef KIV_DECODE_RECORD_DECODER_H
#define KIV_DECODE_RECORD_DECODER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZeJsonRenderCache;
class ZeJsonMsg;

namespace KivDecode {

// Takes the service log while alive: keeps the ERROR texts (the reason a lookup failed) and
// echoes every entry to stderr only when asked to.
class LogCollector {
public:
    explicit LogCollector(bool echo);
    ~LogCollector();
    LogCollector(const LogCollector &) = delete;
    LogCollector &operator=(const LogCollector &) = delete;

    void Reset();
    // The first ERROR text since the last Reset, or an empty string (the renderer's own words: for
    // -v and for UserReason, never shown as they are).
    std::string FirstError() const;

private:
    static void Hook(const void *entry, void *context);

    bool m_echo;
    mutable std::mutex m_mutex;
    std::string m_firstError;
};

// The renderer's first error line in the user's terms ("no record type KEY in the database",
// "not a message database: DB", the record's size against its type's); empty when it says nothing
// more than the caller's own message.
std::string UserReason(const std::string &logLine, uint64_t key, const std::string &dbPath);

enum class RenderResult {
    TEXT,         // rendered
    NOT_UPLOADED, // the record type is filtered out entirely
    FAILED,
};

// The database must exist: opening a missing path would create an empty file.
bool CheckDatabase(const std::string &dbPath, std::string &error);

// One lookup through a new renderer, as the engine does it.
class RecordDecoder {
public:
    RecordDecoder(std::string dbPath, LogCollector *log) : m_dbPath(std::move(dbPath)), m_log(log) {}
    RenderResult Render(uint64_t key, const std::vector<uint8_t> &bytes, std::string &text, std::string &error) const;
    bool Filter(uint64_t key, unsigned int &filter, std::string &error) const;
    bool CacheFlag(uint64_t key, bool &cacheFlag, std::string &error) const;

private:
    // what, and the renderer's failure said in the user's terms.
    std::string Reason(const std::string &what, uint64_t key) const;
    std::shared_ptr<ZeJsonMsg> OpenRenderer(std::string &error) const;

    std::string m_dbPath;
    LogCollector *m_log;
};

// JSON lines {"key":"0x...","hex":"..."} in, one JSON line out per input line; keeps going after bad lines.
class StreamDecoder {
public:
    StreamDecoder(ZeJsonRenderCache &cache, LogCollector *log) : m_cache(cache), m_log(log) {}
    bool Open(const std::string &dbPath, std::string &error);
    // Empty for a blank line; otherwise the output line without its line break.
    std::string ProcessLine(const std::string &line);
    // Appends the output line and its line break to out (nothing for a blank line).
    void ProcessLine(const std::string &line, std::string &out);

private:
    std::string Reason(const std::string &what, uint64_t key) const;
    // The answer of a read line: appended to out (true), or in answer (false).
    bool RenderLine(bool hasHex, std::string &out, std::string &answer);

    ZeJsonRenderCache &m_cache;
    LogCollector *m_log;
    std::string m_dbPath;
    // The texts and record bytes of the line, kept to reuse their storage.
    std::string m_keyJson;
    std::string m_keyText;
    std::string m_hexText;
    std::string m_text;
    std::string m_repaired;
    std::vector<uint8_t> m_bytes;
};

} // namespace KivDecode

#endif
