// The engine's record rendering: the database under the system root, bound with each lookup.
#include <gtest/gtest.h>

#include <memory>

#include "engine/kiv_record_render.h"
#include "engine_sysroot_util.h"
#include "log_capture.h"
#include "tools/common/kiv_tool_parse.h"

namespace {
constexpr uint64_t WORKED_KEY = 0x0000010100000001ULL;
const char *const WORKED_HEX = "fbffffff01020361620000000000000100020002000000010000000200000007000000070000000000000009"
                               "000000090000000900000009000000";
const char *const WORKED_TEXT =
    R"({"REC":{"a":-5,"b":[1,2,3],"s":"ab","st":{"x":1,"y":2},"n":2,"arr":[{"v":1},{"v":2}],"m":0,"e":[]}})";

std::vector<uint8_t> Worked()
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(KivToolParse::ParseHex(WORKED_HEX, bytes));
    return bytes;
}
} // namespace

// Another system root names another file: the next record is looked up there, not a second later.
TEST(EngineRender, FollowsTheSystemRootAtOnce)
{
    KivPlatform::LogCapture capture;
    std::vector<uint8_t> record = Worked();
    auto withDb = std::make_unique<KivEngineTest::Sysroot>(false, true);
    ASSERT_TRUE(withDb->DbOk()) << withDb->Error();
    std::string text;
    ASSERT_TRUE(ZeKivService::KivRecordRender::GetJsonText(WORKED_KEY, record.data(),
                                                           static_cast<uint32_t>(record.size()), text));
    EXPECT_EQ(text, WORKED_TEXT);
    uint32_t filter = 0;
    EXPECT_TRUE(ZeKivService::KivRecordRender::GetDataFilter(WORKED_KEY, filter));

    {
        KivEngineTest::Sysroot empty(false, false);
        std::string none;
        EXPECT_FALSE(ZeKivService::KivRecordRender::GetJsonText(WORKED_KEY, record.data(),
                                                                static_cast<uint32_t>(record.size()), none));
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(capture.Contains("init msg parser failed", LOG_ERROR));
        EXPECT_FALSE(ZeKivService::KivRecordRender::GetDataFilter(WORKED_KEY, filter));
        EXPECT_FALSE(capture.Contains("GetFilter failed, msgKey: 0x10100000001", LOG_ERROR)) << "no lookup without a database";
    }
    // The Sysroot left KIV_SYSROOT unset; point it back at the root with the database.
    setenv("KIV_SYSROOT", withDb->Dir().c_str(), 1);
    text.clear();
    ASSERT_TRUE(ZeKivService::KivRecordRender::GetJsonText(WORKED_KEY, record.data(),
                                                           static_cast<uint32_t>(record.size()), text));
    EXPECT_EQ(text, WORKED_TEXT);
}
