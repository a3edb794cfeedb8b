#ifndef KIV_MSGPARSER_ZE_JSON_RENDER_CACHE_H
#define KIV_MSGPARSER_ZE_JSON_RENDER_CACHE_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "msgparser/imsg_tree.h"

class ZeMsgParser;
class ZeMsgDbRead;

// Reuse path of the renderer: trees stay ready per message key between records, so a record
// costs one rendering instead of a database open, a lookup and a tree construction.
// The output is the per-call path's (ZeJsonMsg: new renderer, Open, GetJsonContent) byte for byte.
// Thread-safe: records of different keys render in parallel, records of one key one at a time.
// Trees are dropped when the database file changes (path, device, inode, size, mtime; checked by
// Open and at most once a second by the lookups) and the least recently used ones go when more
// than maxTrees trees or maxNodes nodes are held.
class ZeJsonRenderCache {
public:
    static constexpr size_t DEFAULT_MAX_TREES = 256;
    static constexpr size_t DEFAULT_MAX_NODES = 2000000;
    static constexpr unsigned int DEFAULT_RECHECK_MS = 1000;

    explicit ZeJsonRenderCache(size_t maxTrees = DEFAULT_MAX_TREES, size_t maxNodes = DEFAULT_MAX_NODES);
    ~ZeJsonRenderCache();
    ZeJsonRenderCache(const ZeJsonRenderCache &) = delete;
    ZeJsonRenderCache &operator=(const ZeJsonRenderCache &) = delete;

    // A process-wide instance for the service (the engine's report and timeout threads share it).
    static ZeJsonRenderCache &GetInstance();

    // Binds the database file; trees of another path or of a changed file are dropped.
    bool Open(const std::string &dbPath);
    // True while a database file is bound and readable (the service status).
    bool IsOpen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_identityValid && m_reader != nullptr;
    }
    // Same contract as ZeJsonMsg::GetJsonContent.
    bool GetJsonContent(unsigned long msgKey, const unsigned char *buffer, unsigned int bufferLen,
                        std::string &jsonText);
    // Same contracts as ZeJsonMsg::GetFilter and ZeJsonMsg::GetAppCache.
    bool GetFilter(unsigned long msgKey, unsigned int &filter);
    // Open for callers that name the database with every record: a path already bound costs no
    // file check beyond the periodic one; another path is bound as Open binds it.
    bool Bind(const std::string &dbPath);
    bool GetAppCache(unsigned long msgKey, bool &appCache);

    // The file identity is checked at most once per interval (0: on every call); Open always checks.
    void SetRecheckInterval(unsigned int milliseconds);

    size_t GetTreeCount() const;
    size_t GetNodeCount() const;
    // Number of trees built since construction (a hit builds none).
    size_t GetBuildCount() const;
    void Clear();

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec mtime = {0, 0};
        bool operator==(const FileIdentity &other) const;
    };
    struct Entry;
    using EntryPtr = std::shared_ptr<Entry>;
    using LruList = std::list<unsigned long>;

    EntryPtr AcquireEntry(unsigned long msgKey, const char *caller);
    void BindPathLocked(const std::string &dbPath);
    bool Render(const EntryPtr &entry, unsigned long msgKey, const unsigned char *buffer, unsigned int bufferLen,
                std::string &jsonText);
    bool RefreshLocked(const char *caller, bool force);
    EntryPtr BuildEntryLocked(unsigned long msgKey, const char *caller);
    void EvictLocked();
    void DropAllLocked();

    size_t m_maxTrees;
    size_t m_maxNodes;
    mutable std::mutex m_mutex;
    std::string m_dbPath;
    bool m_identityValid = false;
    FileIdentity m_identity;
    std::shared_ptr<ZeMsgDbRead> m_reader;
    std::unordered_map<unsigned long, std::pair<EntryPtr, LruList::iterator>> m_entries;
    LruList m_lru;
    size_t m_nodeCount = 0;
    size_t m_buildCount = 0;
    unsigned int m_recheckMs = DEFAULT_RECHECK_MS;
    std::chrono::steady_clock::time_point m_lastCheck;
};

#endif
