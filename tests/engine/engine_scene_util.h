// Shared pieces of the indication and scene tests: a scene configuration of their own, sample
// record data with its JSON text, and builders for time-stamped and sub-event records.
#ifndef KIV_TESTS_ENGINE_ENGINE_SCENE_UTIL_H
#define KIV_TESTS_ENGINE_ENGINE_SCENE_UTIL_H

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/kiv_server.h"
#include "engine_client_util.h"
#include "engine_sysroot_util.h"
#include "engine_test_util.h"

namespace KivEngineTest {

// Scenes of the tests, over the sample message database.
constexpr const char *SCENE_TEST_CONFIG = R"(<?xml version="1.0" encoding="UTF-8"?>
<Congfig>
    <Scene Id="10" ModemId="0,1,2">
        <Msg ModuleId="0x103" AlarmId="0x40" MsgType="0"/>
        <Msg ModuleId="0x101" AlarmId="0x1" MsgType="0"/>
        <Msg ModuleId="0x102" AlarmId="0x21" MsgType="2"/>
        <Msg ModuleId="0x102" AlarmId="0x22" MsgType="2"/>
    </Scene>
    <Scene Id="11" ModemId="0,1,2" KeyMsg="0x102:0x30:1" Type="5"/>
    <Scene Id="12" ModemId="0,1,2" KeyMsg="0x101:0x10:1" Type="2">
        <Msg ModuleId="0x103" AlarmId="0x40" MsgType="0"/>
        <Msg ModuleId="0x102" AlarmId="0x22" MsgType="2"/>
    </Scene>
    <Scene Id="13" ModemId="0,1,2">
        <Msg ModuleId="0x103" AlarmId="0x40" MsgType="0"/>
        <Msg ModuleId="0x103" AlarmId="0x40" MsgType="0"/>
    </Scene>
    <Scene Id="14" ModemId="0,1,2">
        <Msg ModuleId="0x105" AlarmId="0x1" MsgType="0"/>
    </Scene>
    <Scene Id="15" ModemId="0,1,2">
        <Msg ModuleId="0x102" AlarmId="0x22" MsgType="2"/>
    </Scene>
    <Scene Id="16" ModemId="0,1,2">
        <Msg ModuleId="0x103" AlarmId="0x40" MsgType="0"/>
        <Msg ModuleId="0x102" AlarmId="0x22" MsgType="2"/>
        <Msg ModuleId="0x102" AlarmId="0x22" MsgType="2"/>
    </Scene>
</Congfig>
)";

// Sample data (examples/README.md) and the renderer's text for it.
struct Sample {
    uint32_t moduleId;
    uint16_t almId;   // almId, or the sub-event id
    bool subEvent;
    const char *hex;
    const char *json;
};
inline const Sample SLOW {0x103, 0x40, false, "01000000020000000300000004000000",
                          R"({"SlowCounters":{"counters":[1,2,3,4]}})"};
inline const Sample REC {0x101, 0x1, false,
                         "fbffffff01020361620000000000000100020002000000010000000200000007000000070000000000000009000000"
                         "090000000900000009000000",
                         R"({"REC":{"a":-5,"b":[1,2,3],"s":"ab","st":{"x":1,"y":2},"n":2,"arr":[{"v":1},{"v":2}],"m":0,"e":[]}})"};
inline const Sample CALL_DROP {0x102, 0x21, true, "030001003e000000",
                               R"({"CallDrop":{"reason":3,"callType":1,"durationS":62}})"};
inline const Sample HANDOVER {0x102, 0x22, true, "6500cd0004000000",
                              R"({"HandoverFail":{"srcPci":101,"dstPci":205,"cause":4}})"};
inline const Sample TRIGGER {0x102, 0x30, false, "0100000007000000",
                             R"({"SceneTrigger":{"event":1,"modem":0,"value":7}})"};
inline const Sample LINK_FAIL {0x101, 0x10, false, "11000302dc05000034120000",
                               R"({"LinkFailure":{"cause":17,"rat":3,"retry":2,"durationMs":1500,"cellId":4660}})"};
inline const Sample HEARTBEAT {0x104, 0x1, false, "01000000100e0000", R"({"Heartbeat":{"seq":1,"uptimeS":3600}})"};
inline const Sample THROUGHPUT {0x104, 0x2, false, "0200000020cb0000401f0000",
                                R"({"Throughput":{"seq":2,"dlKbps":52000,"ulKbps":8000}})"};
inline const Sample BEARER {0x104, 0x41, true, "0300000024000000", R"({"BearerEvent":{"seq":3,"cause":36}})"};

inline Bytes FromHex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// The slice counter value the fixture writes before the time base is read.
constexpr uint64_t SLICE_BASE = 0x1000;
constexpr uint64_t TICKS_PER_SEC = 32764;

// A record of sample s: plain, or sub-event of almId 0x20 with its extension (flag word given).
// dataLen defaults to the data's; keep cuts the data bytes actually present.
inline Bytes SampleRecord(const Sample &s, uint64_t timeStamp, uint16_t modemId = 0, uint32_t subEventFlag = 1,
                          int64_t keep = -1)
{
    Bytes data = FromHex(s.hex);
    Bytes b;
    PutU32(b, s.moduleId);
    PutU16(b, modemId);
    PutU16(b, s.subEvent ? 0x20 : s.almId);
    PutU16(b, 0);
    PutU16(b, s.subEvent ? 6 : 0);
    PutU64(b, timeStamp);
    PutU32(b, static_cast<uint32_t>(data.size()));
    if (s.subEvent) {
        b.resize(b.size() + 20, 0);
        PutU16(b, s.almId);
        PutU16(b, 0);
        PutU32(b, subEventFlag);
    }
    if (keep >= 0) {
        data.resize(static_cast<size_t>(keep));
    }
    Append(b, data);
    return b;
}

inline Bytes Concat(const std::vector<Bytes> &parts)
{
    Bytes b;
    for (const auto &p : parts) {
        Append(b, p);
    }
    return b;
}

// The text with "timestamp_" as the first member of the message's value, as a scene result shows it.
inline std::string Stamped(const std::string &json, uint64_t stamp)
{
    size_t colon = json.find(':');
    return json.substr(0, colon + 2) + "\"timestamp_\":" + std::to_string(stamp) + "," + json.substr(colon + 2);
}

// Two objects' members in one object, as the scene result merges them.
inline std::string Merge(const std::vector<std::string> &texts)
{
    std::string out;
    for (const auto &t : texts) {
        if (out.empty()) {
            out = t;
            continue;
        }
        out.pop_back();
        out += "," + t.substr(1);
    }
    return out;
}

// A scene request payload: KitFlag, sceneId, modemId, one byte.
inline Bytes ScenePayload(uint8_t kitSeed, uint16_t sceneId, uint8_t modemId)
{
    Bytes b = KitFlagBytes(kitSeed);
    PutU16(b, sceneId);
    b.push_back(modemId);
    b.push_back(0);
    return b;
}

// The engine with the test scenes and the sample database, a kernel sink, a ring feeder and the
// time base read from a slice counter of SLICE_BASE.
class SceneFixture : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        m_root = std::make_unique<Sysroot>(true, true);
        ASSERT_TRUE(m_root->DbOk()) << m_root->Error();
        {
            std::ofstream out(m_root->ConfigPath());
            out << SCENE_TEST_CONFIG;
        }
        {
            std::ofstream slice(m_root->Dir() + "/proc/getslice");
            slice << std::hex << SLICE_BASE;
        }
        Engine().ResetState();
        // The configuration cannot be unloaded: one load per process serves every test.
        static bool loaded = false;
        if (!loaded) {
            ASSERT_TRUE(Engine().LoadConfig(m_root->ConfigPath()));
            loaded = true;
        }
        m_sink = std::make_unique<KernelSink>();
        m_ring = std::make_unique<RingFeeder>();
        Engine().UpdateSystemBaseTime();
        m_base = Engine().GetSystemTime();
    }
    void TearDown() override
    {
        Engine().ResetState();
        Engine().SetDataFilter(1);
        m_ring.reset();
        m_sink.reset();
        m_root.reset();
        EngineTest::TearDown();
    }
    static ZeKivService::KivServer &Engine() { return ZeKivService::KivServer::GetInstance(); }
    void Feed(const Bytes &msg) { ASSERT_TRUE(m_ring->Feed(msg)); }
    void FeedInd(const std::vector<Bytes> &records, uint32_t type = 9) { Feed(KernelMsg(type, 0, Concat(records))); }
    // Serial number of the last kernel query sent.
    uint32_t LastQuerySn()
    {
        auto msgs = m_sink->Msgs();
        return msgs.empty() ? 0 : GetU32(msgs.back(), 16);
    }
    // Time stamp that shows as the base plus ms (a multiple of 500).
    static uint64_t TicksAfter(int64_t ms) { return SLICE_BASE + static_cast<uint64_t>(ms * int64_t(TICKS_PER_SEC) / 1000); }

    std::unique_ptr<Sysroot> m_root;
    std::unique_ptr<KernelSink> m_sink;
    std::unique_ptr<RingFeeder> m_ring;
    uint64_t m_base = 0;
};

// The JSON text of a group pack (12-byte head, 20-byte GroupResHeader, text).
inline std::string GroupJson(const ClientMsgSeen &m)
{
    if (m.pack.size() < 32) {
        return std::string();
    }
    return std::string(m.pack.begin() + 32, m.pack.end());
}

} // namespace KivEngineTest

#endif
