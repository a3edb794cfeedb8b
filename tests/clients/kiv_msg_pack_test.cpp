// Pack forms of outbound client messages.
#include <gtest/gtest.h>

#include <numeric>

#include "clients/kiv_service_manager.h"
#include "log_capture.h"
#include "common/service_test_support.h"

using KivServiceTest::Le16;
using KivServiceTest::Le32;
using ZeKivService::KivServiceManager;

namespace {
// Checks the bytes FillMsgPack produces by running one parameterised body over rows of message id,
// record length and JSON text. A pack opens with a 12-byte head (marker, id, a zero half-word, a
// length), followed by the record bytes and, in some forms, the JSON text. A second suite covers
// group results that yield an empty pack, and the last test a null record. Record bytes count up
// from 1, so a byte copied to or from a wrong offset fails the comparison.
std::vector<uint8_t> Record(size_t n)
{
    std::vector<uint8_t> r(n);
    std::iota(r.begin(), r.end(), static_cast<uint8_t>(1));
    return r;
}

struct PackCase {
    const char *name;
    uint32_t msgId;
    size_t recordLen;
    std::string json;
    size_t packSize;       // bytes in the pack
    uint32_t headLen;      // msgLen in the head
    // Not tied to headLen by one rule: a raw 60-byte record has 60 in the head and reports 72,
    // while a group result with the 15-byte kJson has 20 in the head and reports 35, although its
    // pack holds 47 bytes.
    uint32_t reportedLen;  // length handed to the client
    size_t recordBytes;    // record bytes copied after the head
    // When set, this is the last four bytes of the copied part: 40 of 44, or 16 of 20.
    size_t jsonLenOffset;  // offset in the record of the JSON length, 0 for none
};

class PackForms : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackForms, LayoutAndLengths)
{
    const PackCase &c = GetParam();
    std::vector<uint8_t> record = Record(c.recordLen);
    const std::vector<uint8_t> original = record;
    std::vector<uint8_t> pack;
    uint32_t length = static_cast<uint32_t>(c.recordLen);
    // length goes in as the record length and comes back as the length for the client, so it is a
    // result to check as well.
    KivServiceManager::GetInstance().FillMsgPack(pack, c.msgId, record.data(), length, c.json);

    // An assertion, because the reads below index the pack by the expected sizes.
    ASSERT_EQ(pack.size(), c.packSize);
    EXPECT_EQ(length, c.reportedLen);
    EXPECT_EQ(Le32(pack, 0), 0x9F9F9F9Fu);
    EXPECT_EQ(Le16(pack, 4), c.msgId);
    EXPECT_EQ(Le16(pack, 6), 0);
    EXPECT_EQ(Le32(pack, 8), c.headLen);
    for (size_t i = 0; i < c.recordBytes; ++i) {
        // These four bytes hold the JSON length in the pack, so they differ from the record and
        // are checked on their own below.
        if (c.jsonLenOffset != 0 && i >= c.jsonLenOffset && i < c.jsonLenOffset + 4) {
            continue;
        }
        ASSERT_EQ(pack[12 + i], record[i]) << "record byte " << i;
    }
    if (c.jsonLenOffset != 0) {
        EXPECT_EQ(Le32(pack, 12 + c.jsonLenOffset), c.json.size());
        std::string tail(pack.begin() + 12 + static_cast<long>(c.recordBytes), pack.end());
        EXPECT_EQ(tail, c.json);
    }
    // The caller's record is left as it was.
    EXPECT_EQ(record, original);
}

const std::string kJson = "{\"REC\":{\"a\":1}}";

// For 0x1005 the form changes between 44 and 45 record bytes: at 44 the JSON is ignored, at 45
// only 44 record bytes are kept and the text follows, giving 12 + 44 + 15 = 71 bytes.
INSTANTIATE_TEST_SUITE_P(
    Service, PackForms,
    ::testing::Values(
        PackCase {"raw_no_json", 0x1005, 60, "", 72, 60, 72, 60, 0},
        PackCase {"raw_short_record_with_json", 0x1005, 44, kJson, 56, 44, 56, 44, 0},
        PackCase {"json_from_45", 0x1005, 45, kJson, 12 + 44 + kJson.size(), 44 + static_cast<uint32_t>(kJson.size()),
                  56 + static_cast<uint32_t>(kJson.size()), 44, 40},
        PackCase {"json_drops_tail", 0x1006, 200, kJson, 12 + 44 + kJson.size(),
                  44 + static_cast<uint32_t>(kJson.size()), 56 + static_cast<uint32_t>(kJson.size()), 44, 40},
        PackCase {"result_record", 0x1004, 12, "", 24, 12, 24, 12, 0},
        PackCase {"group_cnf", 0x1025, 20, kJson, 32 + kJson.size(), 20, 20 + static_cast<uint32_t>(kJson.size()), 20,
                  16},
        PackCase {"group_ind", 0x1026, 20, kJson, 32 + kJson.size(), 20, 20 + static_cast<uint32_t>(kJson.size()), 20,
                  16}),
    [](const ::testing::TestParamInfo<PackCase> &info) { return std::string(info.param.name); });

struct GroupRefusal {
    const char *name;
    uint32_t msgId;
    size_t recordLen;
    std::string json;
};

class GroupRefused : public ::testing::TestWithParam<GroupRefusal> {};

TEST_P(GroupRefused, EmptyPackUnchangedLength)
{
    const GroupRefusal &c = GetParam();
    KivPlatform::LogCapture logs;
    std::vector<uint8_t> record = Record(c.recordLen);
    // Filled beforehand, so an empty pack afterwards proves that the refusal cleared it.
    std::vector<uint8_t> pack = {1, 2, 3};
    uint32_t length = static_cast<uint32_t>(c.recordLen);
    KivServiceManager::GetInstance().FillMsgPack(pack, c.msgId, record.data(), length, c.json);
    EXPECT_TRUE(pack.empty());
    EXPECT_EQ(length, c.recordLen);
    std::string text = "FillGroupMsgPack, msgLen: " + std::to_string(c.recordLen) + " == sizeof(GroupResHeader): 20";
    EXPECT_TRUE(logs.Contains(text, LOG_INFO)) << logs.Dump();
}

// Either condition alone is enough to refuse: no text with a correct 20-byte record, or text with
// a record one byte too long or too short.
INSTANTIATE_TEST_SUITE_P(Service, GroupRefused,
                         ::testing::Values(GroupRefusal {"empty_json", 0x1026, 20, ""},
                                           GroupRefusal {"record_21", 0x1025, 21, "{}"},
                                           GroupRefusal {"record_19", 0x1025, 19, "{}"}),
                         [](const ::testing::TestParamInfo<GroupRefusal> &info) {
                             return std::string(info.param.name);
                         });

TEST(PackForms, NullRecordLeavesPackUntouched)
{
    KivPlatform::LogCapture logs;
    // Unlike a refused group result, a null record returns before the pack is cleared, so the 7
    // survives.
    std::vector<uint8_t> pack = {7};
    uint32_t length = 30;
    KivServiceManager::GetInstance().FillMsgPack(pack, 0x1005, nullptr, length, kJson);
    EXPECT_EQ(pack, std::vector<uint8_t>({7}));
    EXPECT_EQ(length, 30u);
    EXPECT_TRUE(logs.Contains("FillMsgPack, invalid msg, msgId: 0x1005, msgLen: 30", LOG_INFO));
}
} // namespace
