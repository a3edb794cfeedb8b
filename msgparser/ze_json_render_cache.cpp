/*
 * Keeps one parsed tree per message key together with a renderer, so that repeated records of a
 * key skip the database lookup. A request first takes m_mutex to recheck the db file and find or
 * build the entry, then renders under that entry's own mutex, so records of different keys can
 * render in parallel. A path must be bound through Open or Bind first, or lookups fail. Entries
 * are shared pointers, so one that is evicted or dropped during a rendering lives until that
 * rendering ends.
 */
#include "msgparser/ze_json_render_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_msg_parser.h"
#include "utils/kiv_logger.h"

// One ready tree with the parser that owns its names and type descriptions, and a renderer
// kept for it; the mutex gives the tree's single record buffer to one rendering at a time.
struct ZeJsonRenderCache::Entry {
    // Members are destroyed in reverse order, so the renderer, which keeps a plain pointer to the
    // tree, goes first, then the tree, then the parser that owns its names. Keep this order.
    std::shared_ptr<ZeMsgParser> parser;
    std::shared_ptr<IMsgTree> tree;
    std::mutex renderMutex;
    // Needs no parser of its own, since RenderTree is handed the loaded tree.
    ZeJsonMsg renderer{nullptr};
    // This and the next two are copied at build time, so they can be read without taking
    // renderMutex.
    size_t nodeCount = 0;
    unsigned int filter = 0;
    bool cacheFlag = false;
};

namespace {
unsigned long long Key(unsigned long msgKey)
{
    return static_cast<unsigned long long>(msgKey);
}

// The tick-resolution clock is plenty for a once-a-second check and cheaper to read per record.
std::chrono::steady_clock::time_point CoarseNow()
{
    struct timespec ts = {};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
        return std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

size_t CountNodes(const IMsgTree &tree)
{
    size_t count = 0;
    (void)tree.TraverseBreadthFirst([&count](IMsgNode &) {
        ++count;
        return PROCESS_CONTINUE;
    });
    return count;
}
} // namespace

// Inode and device reveal a file swapped by rename; size and the nanosecond mtime reveal one
// rewritten in place.
bool ZeJsonRenderCache::FileIdentity::operator==(const FileIdentity &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

// A tree limit of 0 becomes 1. A node limit of 0 is kept and leaves just the newest tree cached.
ZeJsonRenderCache::ZeJsonRenderCache(size_t maxTrees, size_t maxNodes)
    : m_maxTrees(maxTrees == 0 ? 1 : maxTrees), m_maxNodes(maxNodes)
{
}

ZeJsonRenderCache::~ZeJsonRenderCache() = default;

// Never destroyed: the engine's threads may still render while the process exits.
ZeJsonRenderCache &ZeJsonRenderCache::GetInstance()
{
    // Placement new into static storage means no destructor is registered for exit; the static
    // pointer makes the construction happen once, even with several threads.
    alignas(ZeJsonRenderCache) static unsigned char storage[sizeof(ZeJsonRenderCache)];
    static ZeJsonRenderCache *instance = new (storage) ZeJsonRenderCache();
    return *instance;
}

// Checks the file at once, whatever the recheck interval; Bind accepts a recent check.
bool ZeJsonRenderCache::Open(const std::string &dbPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    BindPathLocked(dbPath);
    return RefreshLocked("Open", true);
}

bool ZeJsonRenderCache::Bind(const std::string &dbPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    BindPathLocked(dbPath);
    return RefreshLocked("Open", false);
}

void ZeJsonRenderCache::BindPathLocked(const std::string &dbPath)
{
    // Binding the same path again keeps the trees. A new path clears the identity and reader,
    // which makes the next refresh open the file.
    if (dbPath != m_dbPath) {
        DropAllLocked();
        m_dbPath = dbPath;
        m_identityValid = false;
        m_reader.reset();
    }
}

void ZeJsonRenderCache::SetRecheckInterval(unsigned int milliseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With 0 the elapsed time is never below the interval, so each lookup stats the file.
    m_recheckMs = milliseconds;
}

// Compares the file with the one the trees were built from; a new or changed file drops them
// and reopens the connection, so a replaced file is read afresh.
bool ZeJsonRenderCache::RefreshLocked(const char *caller, bool force)
{
    if (m_dbPath.empty()) {
        KIV_LOGE("ZeJsonRenderCache::%s fail, no db is open", caller);
        return false;
    }
    auto now = CoarseNow();
    // With an interval of 1000 ms and a check at 5.0 s, a lookup at 5.4 s returns here without a
    // stat, so a changed file can go unnoticed until 6.0 s.
    if (!force && m_identityValid && m_reader != nullptr &&
        now - m_lastCheck < std::chrono::milliseconds(m_recheckMs)) {
        return true;
    }
    m_lastCheck = now;
    struct stat st = {};
    if (stat(m_dbPath.c_str(), &st) != 0) {
        KIV_LOGE("ZeJsonRenderCache::%s fail, failed to stat db, dbPath: %s, errno: %d", caller, m_dbPath.c_str(),
                 errno);
        // With the identity invalid, the next call stats again without waiting for the interval.
        DropAllLocked();
        m_identityValid = false;
        m_reader.reset();
        return false;
    }
    // Taken before the file is opened: if it is replaced in between, the stored identity is the
    // older one and the next check rebuilds.
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.mtime = st.st_mtim;
    if (m_identityValid && m_reader != nullptr && identity == m_identity) {
        return true;
    }
    if (m_identityValid) {
        KIV_LOGI("ZeJsonRenderCache::%s, db changed, dropping %zu trees, dbPath: %s", caller, m_entries.size(),
                 m_dbPath.c_str());
    }
    DropAllLocked();
    m_identityValid = false;
    m_reader.reset();
    auto *reader = new (std::nothrow) ZeMsgDbRead();
    if (reader == nullptr) {
        KIV_LOGE("ZeJsonRenderCache::%s fail, failed to create ZeMsgDbRead", caller);
        return false;
    }
    std::shared_ptr<ZeMsgDbRead> readerPtr(reader);
    if (!readerPtr->Open(m_dbPath)) {
        return false;
    }
    m_reader = readerPtr;
    m_identity = identity;
    m_identityValid = true;
    return true;
}

void ZeJsonRenderCache::DropAllLocked()
{
    m_entries.clear();
    m_lru.clear();
    m_nodeCount = 0;
}

// Example with a limit of 2 trees: B and A are cached and C is added, the list reads C, B, A, and
// A is evicted from the back.
void ZeJsonRenderCache::EvictLocked()
{
    // The newest tree (at the front) always stays, even when it alone passes the node budget.
    while (m_lru.size() > 1 && (m_entries.size() > m_maxTrees || m_nodeCount > m_maxNodes)) {
        unsigned long victim = m_lru.back();
        m_lru.pop_back();
        auto it = m_entries.find(victim);
        if (it != m_entries.end()) {
            // Must come before the erase, which invalidates the iterator.
            m_nodeCount -= it->second.first->nodeCount;
            m_entries.erase(it);
        }
    }
}

// Needs m_mutex held and m_reader open. A failure caches nothing, so the next request for the key
// tries again.
ZeJsonRenderCache::EntryPtr ZeJsonRenderCache::BuildEntryLocked(unsigned long msgKey, const char *caller)
{
    auto *parser = new (std::nothrow) ZeMsgParser(m_reader);
    auto *entry = new (std::nothrow) Entry();
    if (parser == nullptr || entry == nullptr) {
        delete parser;
        delete entry;
        KIV_LOGE("ZeJsonRenderCache::%s fail, failed to create a cache entry, msgKey: 0x%llx", caller, Key(msgKey));
        return nullptr;
    }
    EntryPtr holder(entry);
    holder->parser.reset(parser);
    // Same texts as the per-call path's lookup.
    if (!holder->parser->LoadMsgTreeByAlarmId(msgKey)) {
        KIV_LOGE("ZeJsonMsg::GetMsgTree Fail, failed to LoadMsgTreeByAlarmId");
        return nullptr;
    }
    holder->tree = holder->parser->GetMsgTreeByAlarmId(msgKey);
    if (holder->tree == nullptr || holder->tree->GetRootNode() == nullptr) {
        return nullptr;
    }
    holder->renderer.KeepListsFor(holder->tree.get());
    holder->nodeCount = CountNodes(*holder->tree);
    holder->filter = holder->tree->GetFilter();
    holder->cacheFlag = holder->tree->GetCacheFlag();
    // Pushed first because the map entry stores the list iterator, which lets a later hit move the
    // key without searching.
    m_lru.push_front(msgKey);
    m_entries[msgKey] = {holder, m_lru.begin()};
    m_nodeCount += holder->nodeCount;
    ++m_buildCount;
    EvictLocked();
    return holder;
}

// Building under m_mutex keeps two threads from building the same key twice, at the price that
// other lookups wait meanwhile.
ZeJsonRenderCache::EntryPtr ZeJsonRenderCache::AcquireEntry(unsigned long msgKey, const char *caller)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!RefreshLocked(caller, false)) {
        return nullptr;
    }
    auto it = m_entries.find(msgKey);
    if (it != m_entries.end()) {
        // Splice moves the key to the front and leaves the stored iterator valid.
        m_lru.splice(m_lru.begin(), m_lru, it->second.second);
        return it->second.first;
    }
    return BuildEntryLocked(msgKey, caller);
}

bool ZeJsonRenderCache::GetJsonContent(unsigned long msgKey, const unsigned char *buffer, unsigned int bufferLen,
                                       std::string &jsonText)
{
    // m_mutex is already released when Render starts, so a long rendering doesn't hold up lookups.
    return Render(AcquireEntry(msgKey, "GetJsonContent"), msgKey, buffer, bufferLen, jsonText);
}

bool ZeJsonRenderCache::Render(const EntryPtr &entry, unsigned long msgKey, const unsigned char *buffer,
                               unsigned int bufferLen, std::string &jsonText)
{
    if (entry == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetJsonContent fail, failed to GetMsgTree or rootNode is nullptr, msgKey: 0x%llx",
                 Key(msgKey));
        return false;
    }
    std::lock_guard<std::mutex> lock(entry->renderMutex);
    bool ok = entry->renderer.RenderTree(msgKey, *entry->tree, buffer, bufferLen, jsonText);
    // Runs after a failed rendering too, and still under the lock because the lists belong to the
    // shared renderer.
    entry->renderer.ReleasePlaceholders();
    return ok;
}

bool ZeJsonRenderCache::GetFilter(unsigned long msgKey, unsigned int &filter)
{
    KIV_LOGD("ZeJsonMsg::GetFilter Start, msgKey: 0x%llx", Key(msgKey));
    EntryPtr entry = AcquireEntry(msgKey, "GetFilter");
    if (entry == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetFilter fail, failed to GetMsgTree, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    // The caller's value is left untouched when the lookup fails.
    filter = entry->filter;
    return true;
}

bool ZeJsonRenderCache::GetAppCache(unsigned long msgKey, bool &appCache)
{
    KIV_LOGI("ZeJsonMsg::GetAppCache Start, msgKey: 0x%llx", Key(msgKey));
    EntryPtr entry = AcquireEntry(msgKey, "GetAppCache");
    if (entry == nullptr) {
        KIV_LOGE("ZeJsonMsg::GetAppCache fail, failed to GetMsgTree, msgKey: 0x%llx", Key(msgKey));
        return false;
    }
    appCache = entry->cacheFlag;
    return true;
}

size_t ZeJsonRenderCache::GetTreeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Evicted trees that are still rendering are not counted.
    return m_entries.size();
}

size_t ZeJsonRenderCache::GetNodeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodeCount;
}

// Counts successful builds over the cache's lifetime; eviction and Clear don't lower it.
size_t ZeJsonRenderCache::GetBuildCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buildCount;
}

// The path, reader and file identity stay, so the next lookup rebuilds its tree over the open
// connection.
void ZeJsonRenderCache::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DropAllLocked();
}
