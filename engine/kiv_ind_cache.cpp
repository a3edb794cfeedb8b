// Indication cache: one latest record per key, at most 1000 keys, 15 seconds each.
#include "engine/kiv_ind_cache.h"

#include "utils/kiv_logger.h"

namespace ZeKivService {

bool KivIndCache::Store(uint64_t indKey, RecordData &&copy, uint64_t now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_indDatas.find(indKey);
    // A newer record of a cached key takes its place even when the cache is full: the bound is
    // on keys, and the latest record of each is what assembly wants.
    if (it == m_indDatas.end() && m_indDatas.size() >= MAX_ENTRIES) {
        KIV_LOGW("group ind ignored, indKey: 0x%lx, indMsg cnd: %u", static_cast<unsigned long>(indKey),
                 static_cast<uint32_t>(m_indDatas.size()));
        return false;
    }
    IndData &slot = m_indDatas[indKey];
    slot.arrivalTime = now;
    slot.record = std::move(copy);
    return true;
}

std::vector<KivIndCache::Entry> KivIndCache::Lookup(const std::vector<uint64_t> &keys)
{
    std::vector<Entry> out(keys.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = m_indDatas.find(keys[i]);
        if (it == m_indDatas.end() || it->second.record.data == nullptr) {
            continue;
        }
        const RecordData &rec = it->second.record;
        out[i].found = true;
        out[i].copy.assign(rec.data.get(), rec.data.get() + rec.len);
    }
    return out;
}

void KivIndCache::Expire(uint64_t now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_indDatas.begin(); it != m_indDatas.end();) {
        // An arrival stamped after now (another thread's clock read) is not old.
        if (now >= it->second.arrivalTime && now - it->second.arrivalTime >= MAX_AGE_SEC) {
            it = m_indDatas.erase(it);
        } else {
            ++it;
        }
    }
}

size_t KivIndCache::Size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_indDatas.size();
}

void KivIndCache::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_indDatas.clear();
}

} // namespace ZeKivService
