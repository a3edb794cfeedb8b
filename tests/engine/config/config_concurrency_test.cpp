/*
 * Runs four reader threads against one parser while the main thread loads a large configuration
 * into it, and counts the passes that see part of the new tables. Body builds the document,
 * CheckOnce makes a fixed sequence of lookups, and the test starts the readers, loads, then raises
 * a flag that ends their loops. The sequence relies on order: IsEmpty is asked first, so a parser
 * that is no longer empty must answer the lookups after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config_test_util.h"
#include "engine/config_xml_parser.h"
#include "log_capture.h"

using namespace ZeKivService;
using namespace KivConfigTest;

namespace {
constexpr int SCENES = 3000;
constexpr int MSGS_PER_LIST = 4;
// Keeps the key-message modules (0x90001 and up) clear of the Msg modules, which are the scene
// numbers 1 to 3000.
constexpr int KEY_MODULE_BASE = 0x90000;

std::string Body()
{
    std::string body = "<ConfigScenes Id=\"201\"><ConfigScene SceneId=\"1\"/><ConfigScene SceneId=\"" +
                       std::to_string(SCENES) + "\"/></ConfigScenes>\n";
    for (int s = 1; s <= SCENES; ++s) {
        std::string msgs;
        for (int m = 0; m < MSGS_PER_LIST; ++m) {
            msgs += Msg(std::to_string(s), std::to_string(m), "0") + Msg(std::to_string(s), std::to_string(m), "1");
        }
        body += Scene("Id=\"" + std::to_string(s) + "\" ModemId=\"0,1,2\" KeyMsg=\"" + std::to_string(KEY_MODULE_BASE + s) +
                          ":7:1\" Type=\"1\"",
                      msgs);
    }
    return body;
}

// One reader's pass: a table seen at all must be seen whole. Counts states seen.
void CheckOnce(const ConfigXmlParser &parser, int &before, int &after, std::atomic<int> &violations)
{
    bool empty = parser.IsEmpty();
    std::vector<ChrInfo> first;
    bool hasFirst = parser.GetConfigInfo(1, 0, true, first);
    std::vector<ChrInfo> last;
    bool hasLast = parser.GetConfigInfo(SCENES, 2, false, last);
    bool lastInd = parser.IsIndMsg(SCENES, 1, MSGS_PER_LIST - 1);
    TriggerMsgInfo trigger = {0, 0, 0};
    bool lastTrigger = parser.GetTriggerMsgInfo(MakeTriggerMsgKey(KEY_MODULE_BASE + SCENES, 7), trigger);
    std::vector<ChrInfo> keys;
    parser.GetConfigMsgKeys(BLACK_LIST_CONFIG_TYPE, keys);
    // Calls run in this order, so once one sees the loaded tables every later one must too.
    bool ok = true;
    // The load may finish between IsEmpty and the later calls, so an empty answer followed by hits
    // is allowed.
    if (!empty && !(hasFirst && hasLast && lastInd && lastTrigger)) {
        ok = false;
    }
    // An indication list holds the key message plus the four Msg entries, so 5; a confirmation
    // list holds 4.
    if (hasFirst && (first.size() != MSGS_PER_LIST + 1 || !hasLast || !lastInd || !lastTrigger)) {
        ok = false;
    }
    if (hasLast && last.size() != MSGS_PER_LIST) {
        ok = false;
    }
    if (lastTrigger && trigger.sceneId != SCENES) {
        ok = false;
    }
    // Set 201 names scenes 1 and 3000, each with 5 indications, so 10 keys or none.
    if (!keys.empty() && keys.size() != 2 * (MSGS_PER_LIST + 1)) {
        ok = false;
    }
    if (!ok) {
        violations.fetch_add(1);
    }
    if (empty) {
        ++before;
    } else {
        ++after;
    }
}
} // namespace

TEST(ConfigConcurrency, LookupsNeverSeeAHalfLoadedTable)
{
    TempDir dir;
    std::string path = dir.Write("chr_msg_group.xml", Doc(Body()));
    KivPlatform::MuteLog(); // the lookups log at DEBUG on every miss
    ConfigXmlParser parser;
    std::atomic<bool> loaded {false};
    std::atomic<int> violations {0};
    std::atomic<int> started {0};
    constexpr int READERS = 4;
    std::vector<int> before(READERS, 0);
    std::vector<int> after(READERS, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        // r is captured by value because the loop goes on changing it; each thread writes its own
        // slot of before and after, so these need no lock.
        readers.emplace_back([&, r] {
            started.fetch_add(1);
            while (!loaded.load()) {
                CheckOnce(parser, before[r], after[r], violations);
            }
            // After the load every pass must see the whole tables.
            int lateBefore = before[r];
            CheckOnce(parser, before[r], after[r], violations);
            if (before[r] != lateBefore) {
                violations.fetch_add(1);
            }
        });
    }
    // Waits until the readers are running, so that the load overlaps their lookups.
    while (started.load() < READERS) {
        std::this_thread::yield();
    }
    bool ok = parser.LoadConfig(path);
    loaded.store(true);
    // Joins before ASSERT_TRUE, which returns on failure: destroying a joinable std::thread would
    // terminate the process.
    for (auto &t : readers) {
        t.join();
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(violations.load(), 0);
    int totalBefore = 0;
    int totalAfter = 0;
    for (int r = 0; r < READERS; ++r) {
        totalBefore += before[r];
        totalAfter += after[r];
    }
    printf("reader passes: %d before the load, %d after it\n", totalBefore, totalAfter);
    EXPECT_GE(totalAfter, READERS);
}
