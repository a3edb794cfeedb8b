/*
 * Builds a valid document of 20000 scenes in memory, loads it once and checks samples from the
 * start, middle and end. Time and peak memory are printed but not checked, so a slow machine can't
 * fail the test. The expected sizes follow from the generator: six messages a scene, alternating
 * between confirmation and indication, plus one key message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "config_test_util.h"
#include "engine/config_xml_parser.h"
#include "log_capture.h"

using namespace ZeKivService;
using namespace KivConfigTest;

namespace {
long PeakRssKb()
{
    // Zeroed first, so a failed getrusage reports 0. The peak is a high-water mark that doesn't
    // fall, so the figure before the load must be taken before LoadConfig runs.
    struct rusage usage = {};
    (void)getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
} // namespace

// A configuration far beyond any shipped one: every scene for all modems, each with a key
// message, confirmations and indications. Prints what it cost; the contents are checked.
TEST(ConfigLarge, VeryLargeValidFileLoads)
{
    constexpr int SCENES = 20000;
    constexpr int MSGS = 6;
    std::string body;
    body.reserve(static_cast<size_t>(SCENES) * 500);
    body += "<ConfigScenes Id=\"200\">";
    // Lists scenes 1, 101, ... 19901, which makes 200 of them.
    for (int s = 1; s <= SCENES; s += 100) {
        body += "<ConfigScene SceneId=\"" + std::to_string(s) + "\"/>";
    }
    body += "</ConfigScenes>\n";
    for (int s = 1; s <= SCENES; ++s) {
        std::string msgs;
        for (int m = 0; m < MSGS; ++m) {
            // Messages 0, 2 and 4 get type 0 and are confirmations; 1, 3 and 5 get type 1 and are
            // indications.
            msgs += Msg(std::to_string(s), std::to_string(m), std::to_string(m % 2));
        }
        body += Scene("Id=\"" + std::to_string(s) + "\" ModemId=\"0,1,2\" KeyMsg=\"" + std::to_string(0x100000 + s) +
                          ":1:1\" Type=\"1\"",
                      msgs);
    }
    TempDir dir;
    std::string path = dir.Write("large.xml", Doc(body));
    long rssBefore = PeakRssKb();
    ConfigXmlParser parser;
    KivPlatform::LogCapture capture;
    auto start = std::chrono::steady_clock::now();
    bool loaded = parser.LoadConfig(path);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long rssAfter = PeakRssKb();
    printf("large configuration: %zu bytes, %d scenes, %d messages: loaded in %.1f ms, peak RSS %ld KiB "
           "(%ld KiB before)\n",
           Doc(body).size(), SCENES, SCENES * (MSGS + 1), elapsed, rssAfter, rssBefore);
    ASSERT_TRUE(loaded) << DumpLines(capture);
    // Not even a warning is accepted, which is why the key module 0x100000 + s differs from scene
    // to scene: a repeated key would be logged.
    EXPECT_TRUE(capture.Entries().empty());
    for (int s : {1, SCENES / 2, SCENES}) {
        std::vector<ChrInfo> cnf;
        std::vector<ChrInfo> ind;
        ASSERT_TRUE(parser.GetConfigInfo(static_cast<uint16_t>(s), 1, false, cnf));
        ASSERT_TRUE(parser.GetConfigInfo(static_cast<uint16_t>(s), 2, true, ind));
        EXPECT_EQ(cnf.size(), static_cast<size_t>(MSGS / 2));
        ASSERT_EQ(ind.size(), static_cast<size_t>(MSGS / 2 + 1));
        // The key message comes before the Msg entries in the indication list.
        EXPECT_EQ(ind[0], (ChrInfo{static_cast<uint32_t>(0x100000 + s), 1, 1}));
        TriggerMsgInfo trigger = {0, 0, 0};
        ASSERT_TRUE(parser.GetTriggerMsgInfo(MakeTriggerMsgKey(0x100000 + s, 1), trigger));
        EXPECT_EQ(trigger.sceneId, s);
    }
    EXPECT_TRUE(parser.IsIndMsg(SCENES, 1, MSGS - 1));
    std::vector<ChrInfo> keys;
    parser.GetConfigMsgKeys(PRIORITY_CONFIG_TYPE, keys);
    // 200 listed scenes with 3 indications and a key message each give 800.
    EXPECT_EQ(keys.size(), static_cast<size_t>(SCENES / 100 * (MSGS / 2 + 1)));
}
