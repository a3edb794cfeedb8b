#ifndef KIV_ENGINE_KIV_IND_CACHE_H
#define KIV_ENGINE_KIV_IND_CACHE_H

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/kiv_chr_types.h"

namespace ZeKivService {

// The latest indication record of every configured indication key, for scene assembly. Bounded in
// entries (one per key) and in age; assembly reads records without removing them.
class KivIndCache {
public:
    static constexpr size_t MAX_ENTRIES = 1000;
    static constexpr uint64_t MAX_AGE_SEC = 15;

    // A copy of one cached record as assembly reads it.
    struct Entry {
        bool found = false;
        std::vector<uint8_t> copy;
    };

    // Stores copy under indKey, replacing an older record of the key. False (logged) when the cache
    // is full and the key is new.
    bool Store(uint64_t indKey, RecordData &&copy, uint64_t now);
    // Copies of the records of keys, in the order given, under one lock.
    std::vector<Entry> Lookup(const std::vector<uint64_t> &keys);
    // Removes every record whose age is MAX_AGE_SEC or more.
    void Expire(uint64_t now);
    size_t Size();
    void Clear();

private:
    std::mutex m_mutex;
    std::unordered_map<uint64_t, IndData> m_indDatas;
};

} // namespace ZeKivService

#endif
