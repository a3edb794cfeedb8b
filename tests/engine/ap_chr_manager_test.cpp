// AP-side video-decode records: report checks, the indication record and the rate limits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/ap_chr_manager.h"
#include "log_capture.h"

namespace {
using KivPlatform::LogCapture;
using ZeKivService::ApChrManager;
using Bytes = std::vector<uint8_t>;

// Module id, alarm id, 4 unread bytes, then the alarm data: the name, and sizeTrends at 116.
Bytes Report(uint16_t almId, const std::string &name, size_t dataLen, uint32_t sizeTrends = 0, uint16_t moduleId = 0x21)
{
    // Both ids are stored low byte first. The 0xee filler makes it visible if the unread bytes
    // ever leak into a record.
    Bytes r = {static_cast<uint8_t>(moduleId), static_cast<uint8_t>(moduleId >> 8), static_cast<uint8_t>(almId),
               static_cast<uint8_t>(almId >> 8), 0xee, 0xee, 0xee, 0xee};
    // Zero filling ends a shorter name with a zero byte. A name of dataLen or more characters is
    // cut to fit and has no terminator.
    Bytes data(dataLen, 0);
    memcpy(data.data(), name.data(), std::min(name.size(), dataLen));
    // The field takes bytes 116 to 119, so shorter data has no room for it and the argument is
    // ignored.
    if (dataLen >= 120) {
        for (int i = 0; i < 4; ++i) {
            data[116 + i] = static_cast<uint8_t>(sizeTrends >> (8 * i));
        }
    }
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// The manager gets a sender that copies records into m_sent and a clock that reads m_now, so tests
// move time by assignment. m_mgr is declared last, so the members its lambdas use exist before it
// and outlive it.
class ApChr : public ::testing::Test {
protected:
    ApChr()
        : m_mgr([this](const uint8_t *rec, uint32_t len) {
              m_sent.emplace_back(rec, rec + len);
              return true;
          })
    {
        m_mgr.SetWallClock([this] { return m_now; });
    }
    bool Proc(const Bytes &r)
    {
        // A report counts as accepted when the sender was called before ProcApChrMsg returned.
        size_t before = m_sent.size();
        m_mgr.ProcApChrMsg(r.data(), static_cast<uint32_t>(r.size()));
        return m_sent.size() > before;
    }
    LogCapture m_logs;
    int64_t m_now = 1000000;
    std::vector<Bytes> m_sent;
    ApChrManager m_mgr;
};

TEST_F(ApChr, RecordLayoutOfAnAcceptedReport)
{
    Bytes r = Report(2, "com.example.video1", 88, 0, 0x1234);
    ASSERT_TRUE(Proc(r));
    const Bytes &rec = m_sent.back();
    // The record is a 44-byte head followed by the alarm data, here 44 + 88 = 132 bytes.
    ASSERT_EQ(rec.size(), 88u + 44u);
    Bytes head(rec.begin(), rec.begin() + 32);
    // The type 9 is at offset 8 and the length at 16; 112 is what follows the first 20 of 132
    // bytes. The module id is at 20 and the alarm id at 26. Bytes 32 to 39 are left out of the
    // comparison.
    Bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 112, 0, 0, 0,
                  0x34, 0x12, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, want);
    EXPECT_EQ(Bytes(rec.begin() + 40, rec.begin() + 44), Bytes({88, 0, 0, 0}));
    EXPECT_EQ(Bytes(rec.begin() + 44, rec.end()), Bytes(r.begin() + 8, r.end()));
    EXPECT_TRUE(m_logs.Contains("vdecMsg, msgType: 9, msgLen: 112, moduleId: 4660, almId: 2, lowSlice: ", LOG_INFO));
    EXPECT_TRUE(m_logs.Contains("almLength: 88", LOG_INFO));
    // An app that never reported has a last time of 0, so the span equals the clock, 1000000. The
    // hour count is taken before this report is added.
    EXPECT_TRUE(m_logs.Contains("vdec msg matched, packName: com.example.video1, spanSec: 1000000, curHourCnt: 0"));
}

TEST_F(ApChr, RefusedReports)
{
    struct Case {
        const char *name;
        Bytes report;
        std::string log;
        int level;
    };
    std::string noZero(200, 'x');
    // The sizes sit next to the limits: 7 bytes is one short of the report head, 133 one above the
    // largest data, 131 and 87 one below what alarms 1 and 2 need. The msgLen in the "invalid
    // vdec" lines is the data length plus 36, so 131 gives 167.
    const Case cases[] = {
        {"seven_bytes", Bytes(7, 0), "invalid msg, msgLen: 7", LOG_ERROR},
        {"data_133", Report(1, "com.example.video1", 133), "memcpy_s failed, err: ", LOG_ERROR},
        {"alm1_short", Report(1, "com.example.video1", 131), "invalid vdec, msgLen: 167, almId: 1", LOG_WARN},
        {"alm2_short", Report(2, "com.example.video1", 87), "invalid vdec, msgLen: 123, almId: 2", LOG_WARN},
        {"alm3", Report(3, "com.example.video1", 132), "invalid vdec, msgLen: 168, almId: 3", LOG_WARN},
        {"unknown_app", Report(1, "com.other.app", 132), "vdec msg ignored, packName: com.other.app", LOG_INFO},
        // A name without a zero byte ends with the alarm data.
        {"no_zero_byte", Report(2, noZero, 100), "vdec msg ignored, packName: " + noZero.substr(0, 100),
         LOG_INFO},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so a line logged by an earlier one cannot satisfy the check.
        m_logs.Clear();
        EXPECT_FALSE(Proc(c.report)) << c.name;
        EXPECT_TRUE(m_logs.Contains(c.log, c.level)) << c.name << "\n" << m_logs.Dump();
    }
    // The length alone would pass the head check, so the null pointer is what gets refused.
    m_mgr.ProcApChrMsg(nullptr, 40);
    EXPECT_TRUE(m_logs.Contains("invalid msg, msgLen: 40", LOG_ERROR));
    // No app's state changed.
    ZeKivService::MsgStatInfo info;
    ASSERT_TRUE(m_mgr.GetStatInfo("com.example.video1", info));
    EXPECT_EQ(info.lastReportTime, 0);
    EXPECT_TRUE(info.reportTimes.empty());
}

TEST_F(ApChr, SpacingOf119And120Seconds)
{
    Bytes r = Report(1, "com.example.live2", 132);
    EXPECT_TRUE(Proc(r));
    m_now += 119;
    EXPECT_FALSE(Proc(r));
    EXPECT_TRUE(m_logs.Contains("vdec msg ignored, spanSec: 119", LOG_INFO));
    m_now += 1;
    // A refused report does not restart the spacing: the span is 120 from the first report, not 1
    // from the refused one. The hour count of 1 is that first report.
    EXPECT_TRUE(Proc(r));
    EXPECT_TRUE(m_logs.Contains("vdec msg matched, packName: com.example.live2, spanSec: 120, curHourCnt: 1"));
}

TEST_F(ApChr, HourlyCaps29And31)
{
    struct Case {
        const char *name;
        uint32_t sizeTrends;
        const char *app;
    };
    // A sizeTrends of 0 has the lower cap, 29, and 7 the higher, 31. Separate apps keep the two
    // counts apart.
    const Case cases[] = {{"cap29", 0, "com.example.video3"}, {"cap31", 7, "com.example.video4"}};
    for (const Case &c : cases) {
        Bytes r = Report(1, c.app, 132, c.sizeTrends);
        int64_t first = m_now;
        int accepted = 0;
        // Every 120 s for one hour: 31 reports, the last exactly 3600 s after the first.
        for (int i = 0; i <= 30; ++i) {
            // Steps of 120 s just satisfy the spacing, so the cap alone can refuse. With cap 29, i
            // = 0 to 28 pass and 29 and 30 are refused; the first report, 3600 s old at the end,
            // still counts.
            m_now = first + 120 * i;
            accepted += Proc(r) ? 1 : 0;
        }
        if (c.sizeTrends == 0) {
            EXPECT_EQ(accepted, 29) << c.name;
            EXPECT_TRUE(m_logs.Contains("vdec msg ignored, sizeTrends: 0, curHourCnt: 29")) << c.name;
        } else {
            EXPECT_EQ(accepted, 31) << c.name;
            // A clock set back keeps all 31 within the hour: the cap holds.
            m_now -= 5;
            EXPECT_FALSE(Proc(r)) << c.name;
            // The clock is now 5 s before the last report, yet the expected refusal names the cap
            // and not the spacing.
            EXPECT_TRUE(m_logs.Contains("vdec msg ignored, sizeTrends: 7, curHourCnt: 31")) << m_logs.Dump();
        }
        m_now = first + 100000;
    }
}

TEST_F(ApChr, HourCleanUp)
{
    Bytes r = Report(2, "com.example.live1", 90);
    int64_t first = m_now;
    ASSERT_TRUE(Proc(r));
    m_now = first + 3600;
    ASSERT_TRUE(Proc(r));
    // A report exactly 3600 s old is still inside the hour; the next step, at 3601, removes it.
    EXPECT_FALSE(m_logs.Contains("VdecDataKeephouse"));
    m_now = first + 3601;
    EXPECT_FALSE(Proc(r)); // one second after the last: spacing refuses, the clean-up still ran
    EXPECT_TRUE(m_logs.Contains("VdecDataKeephouse: " + std::to_string(first), LOG_INFO));
    ZeKivService::MsgStatInfo info;
    ASSERT_TRUE(m_mgr.GetStatInfo("com.example.live1", info));
    // Just the second report remains: the first has expired and the refused third was never
    // recorded.
    EXPECT_EQ(info.reportTimes, std::list<int64_t>({first + 3600}));
}

// The packages listed in the engine's README, each one a row "| `name` | ... |" under "## AP apps".
std::vector<std::string> ReadmeApps()
{
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/engine/README.md");
    std::vector<std::string> apps;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            // Another "## " heading ends the section. A "### " heading does not match the prefix,
            // so subsections stay inside.
            inSection = line == "## AP apps";
            continue;
        }
        size_t open = line.find("| `");
        size_t close = line.find('`', open + 3);
        // The name starts at column 3, after the bar, space and backquote: in "| `abc` |" the
        // closing quote is at 6, giving 3 characters. Requiring open == 0 also rejects lines where
        // the first search found nothing.
        if (inSection && open == 0 && close != std::string::npos) {
            apps.push_back(line.substr(3, close - 3));
        }
    }
    return apps;
}

TEST_F(ApChr, TheReadmeListsTheAppTable)
{
    std::vector<std::string> apps = ReadmeApps();
    // The count must be changed together with the README's rows. The loop checks that the manager
    // knows each listed name, not that the README is complete.
    ASSERT_EQ(apps.size(), 7u);
    for (const std::string &app : apps) {
        ZeKivService::MsgStatInfo info;
        EXPECT_TRUE(m_mgr.GetStatInfo(app, info)) << app;
        // The clock need not move between apps, because spacing is kept per app. A name listed
        // twice would fail here with a span of 0.
        EXPECT_TRUE(Proc(Report(1, app, 132))) << app;
    }
}
} // namespace
