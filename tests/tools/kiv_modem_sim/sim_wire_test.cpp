// Byte builders and scenario parsing of the simulator.
#include <gtest/gtest.h>

#include "sim_scenario.h"
#include "sim_wire.h"

namespace {
namespace Sim = KivModemSim;

// Builds a message, cuts it into kernel messages and joins them again, so the cut, the marks and
// the head fields are all checked against the original bytes.
TEST(SimWireTest, SegmentsReassembleWithMarks)
{
    struct Case {
        size_t payload;
        uint32_t segMax;
        size_t segments;
    };
    // The counts fit 12 bytes plus the payload behind the 12-byte head, cut at segMax: 4024 + 12
    // fills one segment of 4036, and one byte more takes two. A payload of 30 at segMax 40 gives
    // 42 bytes, which a plain cut would split into 40 and 2; the size check in the loop holds both
    // parts to 20 or more.
    const std::vector<Case> cases = {
        {0, 4036, 1}, {4024, 4036, 1}, {4025, 4036, 2}, {4036 * 2 - 12, 4036, 2},
        {4036 * 2 - 11, 4036, 3}, {65000, 4036, 17}, {30, 40, 2}, {126 - 12, 60, 3}, {10, 5, 1} /* bad size: default */,
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << "/" << c.segMax);
        Sim::Bytes payload(c.payload);
        // 13 is odd, so the pattern repeats only after 256 bytes and swapped segments show up in
        // the final comparison.
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(i * 13);
        }
        Sim::Bytes chr = Sim::BuildChrMsg(4, 77, payload);
        auto msgs = Sim::BuildKernelMessages(chr, 30, 99, c.segMax);
        ASSERT_EQ(msgs.size(), c.segments);
        // The head at offset 48 of a message holds that segment's own mark, so the 12 head bytes
        // come from chr and only what follows offset 60 is joined.
        Sim::Bytes body(chr.begin(), chr.begin() + 12);
        for (size_t i = 0; i < msgs.size(); ++i) {
            const auto &m = msgs[i];
            // Segments never fall below the 20 data bytes the service's reassembly needs.
            if (msgs.size() > 1) {
                ASSERT_GE(m.size(), 48u + 12 + 20);
            }
            // 60 bytes of heads plus the largest segment, 4036, make exactly 4096.
            EXPECT_LE(m.size(), 4096u);
            EXPECT_EQ(Sim::GetU32(m.data()), m.size());
            EXPECT_EQ(Sim::GetU16(m.data() + 4), 30u);
            EXPECT_EQ(Sim::GetU32(m.data() + 12), 99u);
            // The two top bits read 2 while more segments follow and 0 on the last, so a message
            // that fits in one segment reads 0.
            EXPECT_EQ(Sim::GetU32(m.data() + 48) >> 30, (i + 1 < msgs.size()) ? 2u : 0u);
            body.insert(body.end(), m.begin() + 60, m.end());
        }
        EXPECT_EQ(body, chr);
    }
}

TEST(SimWireTest, RecordLayouts)
{
    Sim::RecordSpec plain;
    plain.moduleId = 0x101;
    plain.modemId = 2;
    plain.almId = 0x10;
    plain.data = {1, 2, 3};
    Sim::Bytes r = Sim::BuildRecord(plain, 0x1122334455667788ULL);
    // 24 fixed bytes and 3 data bytes. The second argument of BuildRecord lands at offset 12 and
    // the data length at 20.
    ASSERT_EQ(r.size(), 27u);
    EXPECT_EQ(Sim::GetU64(r.data() + 12), 0x1122334455667788ULL);
    EXPECT_EQ(Sim::GetU16(r.data() + 10), 0u);
    EXPECT_EQ(Sim::GetU32(r.data() + 20), 3u);
    Sim::RecordSpec sub = plain;
    sub.subEvent = true;
    sub.subEventId = 0x21;
    sub.subEventFlag = 5;
    r = Sim::BuildRecord(sub, 1);
    // The sub-event puts 28 bytes between the fixed part and the data: 24 + 28 + 3 = 55, which
    // moves the first data byte to offset 52. The field at offset 10, zero for a plain record,
    // becomes 6.
    ASSERT_EQ(r.size(), 55u);
    EXPECT_EQ(Sim::GetU16(r.data() + 10), 6u);
    EXPECT_EQ(Sim::GetU16(r.data() + 44), 0x21u);
    EXPECT_EQ(Sim::GetU32(r.data() + 48), 5u);
    EXPECT_EQ(r[52], 1u);
}

TEST(SimScenarioTest, RejectsBadScenarios)
{
    struct Case {
        const char *text;
        const char *error;
    };
    // The lower limit of 40 for "segmentSize" fits the 20-byte minimum: a body too long for one
    // segment then has at least 41 bytes, which can be shared out as 21 and 20.
    const std::vector<Case> cases = {
        {"{", "the scenario is not valid JSON"},
        {"[]", "the scenario must be a JSON object"},
        {R"({"familyId": 3})", "\"familyId\" must be 17 or more"},
        {R"({"segmentSize": 39})", "\"segmentSize\" within 40..4036"},
        {R"({"records": {"zz": {"hex": ""}}})", "bad message key \"zz\""},
        {R"({"records": {"0x0000010200020021": {"hex": "00"}}})", "needs \"almId\""},
        {R"({"records": {"0x1": {"hex": "0"}}})", "bad hex in \"hex\""},
        {R"({"records": {"0x1": {"fields": {}}}})", "needs the scenario's \"schema\""},
        {R"({"records": {"0x1": {}}})", "a record needs \"hex\" or \"fields\""},
        {R"({"faults": [{"kind": "melt"}]})", "a fault needs \"kind\""},
        {R"({"faults": [{"kind": "drop", "match": "all"}]})", "\"match\" is query"},
        {R"({"schedule": [{"action": "indication", "type": 4}]})", "an indication's \"type\" is 9 or 10"},
        {R"({"schedule": [{"action": "dance"}]})", "needs \"action\""},
        {R"({"familyId": -1})", "bad \"familyId\""},
        // Unknown members are refused, as in a schema; "comment" is free everywhere.
        {R"({"familyID": 28})", "the scenario: unknown member \"familyID\""},
        {R"({"records": {"0x1": {"hex": "00", "modem": 1}}})", "a record: unknown member \"modem\""},
        {R"({"faults": [{"kind": "drop", "time": 2}]})", "a fault: unknown member \"time\""},
        {R"({"schedule": [{"action": "raw", "every": 5}]})", "a schedule entry: unknown member \"every\""},
        {R"({"amc": {"echo": true, "reply": []}})", "\"amc\": unknown member \"reply\""},
        {R"({"amc": {"replies": [{"match": "41", "answer": "42"}]}})", "an amc reply: unknown member \"answer\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Sim::Scenario s;
        std::string error;
        EXPECT_FALSE(Sim::ParseScenario(c.text, s, error));
        // A case holds only part of the message, so the wording around it may change; a mismatch
        // prints the full text.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(SimScenarioTest, CommentsAreFree)
{
    Sim::Scenario s;
    std::string error;
    EXPECT_TRUE(Sim::ParseScenario(R"({"comment": "x", "records": {"0x1": {"hex": "00", "comment": "y"}},
                                       "faults": [{"kind": "drop", "comment": "z"}]})",
                                   s, error))
        << error;
}

TEST(SimScenarioTest, ReadsTheExampleScenario)
{
    Sim::Scenario s;
    std::string error;
    // The path is joined by literal concatenation, so the build must define KIV_EXAMPLES_DIR as a
    // quoted string.
    ASSERT_TRUE(Sim::LoadScenarioFile(KIV_EXAMPLES_DIR "/scenario.json", s, error)) << error;
    // Every record of the sample catalogue, packed to its type's size.
    const std::vector<std::pair<uint64_t, size_t>> sizes = {
        {0x0000010100000001ULL, 59}, {0x0000010100000002ULL, 74}, {0x0000010100000003ULL, 56},
        {0x0000010100010010ULL, 12}, {0x0000010200020021ULL, 8},  {0x0000010200020022ULL, 8},
        {0x0000010200010030ULL, 8},  {0x0000010300000040ULL, 16},
    };
    for (const auto &[key, size] : sizes) {
        SCOPED_TRACE(key);
        // operator[] would insert an empty entry for a missing key, so the count is asserted
        // first; at(0) then throws if the key holds no record.
        ASSERT_EQ(s.records.count(key), 1u);
        EXPECT_EQ(s.records[key].at(0).data.size(), size);
    }
    // The almId is a value of its own and not the low part of the key, which is 0x21 here.
    EXPECT_EQ(s.records[0x0000010200020021ULL][0].almId, 0x20u);
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].kind, Sim::FaultSpec::Kind::DROP);
    EXPECT_EQ(s.faults[0].key, 0x0000010300000040ULL);
}

} // namespace
