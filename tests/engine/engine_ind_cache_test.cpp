// The indication cache: one latest record per key, 1000 keys, 15 seconds.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/kiv_ind_cache.h"
#include "log_capture.h"

using KivPlatform::LogCapture;
using ZeKivService::KivIndCache;
using ZeKivService::RecordData;

namespace {
// Tests the cache's two limits without an engine around it. Copy makes a record whose fill byte
// tells one store from another, and the tests pass times in as plain numbers, so no clock is
// involved.
RecordData Copy(uint8_t fill, uint32_t len = 20)
{
    RecordData r;
    r.data.reset(static_cast<uint8_t *>(malloc(len)));
    memset(r.data.get(), fill, len);
    r.len = len;
    return r;
}
} // namespace

TEST(KivIndCache, BoundedInKeysNotInRecords)
{
    KivIndCache cache;
    for (uint64_t key = 0; key < KivIndCache::MAX_ENTRIES; ++key) {
        ASSERT_TRUE(cache.Store(key, Copy(1), 100));
    }
    LogCapture capture;
    EXPECT_FALSE(cache.Store(5000, Copy(2), 100));
    // The log prints the key in hex: 5000 is 0x1388.
    EXPECT_TRUE(capture.Contains("group ind ignored, indKey: 0x1388, indMsg cnd: 1000", LOG_WARN));
    // A newer record of a cached key still takes its place.
    EXPECT_TRUE(cache.Store(7, Copy(3), 101));
    EXPECT_EQ(cache.Size(), KivIndCache::MAX_ENTRIES);
    auto entries = cache.Lookup({7, 5000});
    ASSERT_TRUE(entries[0].found);
    // Fill 3 shows that the later store replaced the loop's 1.
    EXPECT_EQ(entries[0].copy, std::vector<uint8_t>(20, 3));
    EXPECT_FALSE(entries[1].found);
}

TEST(KivIndCache, RecordsExpireAtFifteenSeconds)
{
    struct Case {
        const char *name;
        uint64_t age;
        bool kept;
    } cases[] = {
        {"age_0", 0, true}, {"age_14", 14, true}, {"age_15", 15, false}, {"age_16", 16, false},
        {"stamped_after_now", static_cast<uint64_t>(-1), true},
    };
    for (const Case &c : cases) {
        KivIndCache cache;
        ASSERT_TRUE(cache.Store(1, Copy(1), 1000));
        // Age -1 wraps: 1000 plus 2^64 - 1 gives 999, one second before the stamp. A bare unsigned
        // difference would be huge and drop the record.
        cache.Expire(1000 + c.age);
        EXPECT_EQ(cache.Size(), c.kept ? 1u : 0u) << c.name;
    }
}
