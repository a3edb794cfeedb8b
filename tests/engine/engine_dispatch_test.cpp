// Client requests into kernel messages: checks, logs, bytes sent and what is cached.
#include <gtest/gtest.h>

#include "engine/kiv_server.h"
#include "utils/kiv_hex_dump.h"
#include "engine_test_util.h"
#include "log_capture.h"

using namespace KivEngineTest;
using KivPlatform::LogCapture;
using ZeKivService::ChrInfo;
using ZeKivService::ChrReqInfo;
using ZeKivService::KivServer;

// Hands client messages straight to the engine and checks the kernel messages, log lines and cache
// entries that come of them. No client is registered, since these tests end at the sending side
// and read no answers. The sink collects what would go to the kernel, the log capture shows which
// check turned a request away, and the request cache tells whether a later reply could still be
// matched. Sink and capture have to exist before the request is sent. Expected numbers come from
// drawing one with GenMsgSn and adding 1, so nothing may draw another before the send.
class EngineDispatch : public KivEngineTest::EngineTest {};

namespace {
// The expected log texts spell this id out as "clientId: 3", so they must change along with it.
constexpr uint32_t CLIENT = 3;

void Send(uint16_t msgId, const Bytes &payload)
{
    Bytes msg = ClientMsg(msgId, payload);
    KivServer::GetInstance().ProcReqMsg(CLIENT, msg.data(), static_cast<uint32_t>(msg.size()));
}

// Checks the 24-byte head of a request and answers its payload.
Bytes CheckHead(const Bytes &msg, uint32_t msgType, uint32_t msgSn)
{
    // The length field counts only what follows the head: a query for one flag is 32 bytes long
    // and says 8. The first three words are zero in a request.
    EXPECT_GE(msg.size(), 24u);
    EXPECT_EQ(GetU32(msg, 0), 0u);
    EXPECT_EQ(GetU32(msg, 4), 0u);
    EXPECT_EQ(GetU32(msg, 8), 0u);
    EXPECT_EQ(GetU32(msg, 12), msgType);
    EXPECT_EQ(GetU32(msg, 16), msgSn);
    EXPECT_EQ(GetU32(msg, 20), msg.size() - 24);
    return Bytes(msg.begin() + 24, msg.end());
}
} // namespace

TEST_F(EngineDispatch, InvalidClientMessages)
{
    // A message needs its 12-byte head, a head length equal to the bytes that follow, and at least
    // 8 of those for the kit flag. So 7 bytes fail although the head agrees. The largest length
    // guards against a wrapping sum: 0xFFFFFFFF plus 12 is 11 in 32 bits, which would pass a plain
    // "not longer than 20" test.
    struct Case {
        Bytes msg;
        bool null;
        const char *log;
    } cases[] = {
        {{}, true, "Invalid msg data, msgLen: 0"},
        {Bytes(11, 0), false, "Invalid msg data, msgLen: 11"},
        {ClientMsg(0x1000, Bytes(7, 0)), false, "Invalid msg data, msgLen: 19, msgHead->msgLen: 7"},
        {ClientMsg(0x1000, Bytes(8, 0), 9), false, "Invalid msg data, msgLen: 20, msgHead->msgLen: 9"},
        {ClientMsg(0x1000, Bytes(8, 0), 0xFFFFFFFF), false,
         "Invalid msg data, msgLen: 20, msgHead->msgLen: 4294967295"},
    };
    KernelSink sink;
    for (const auto &c : cases) {
        LogCapture capture;
        KivServer::GetInstance().ProcReqMsg(CLIENT, c.null ? nullptr : c.msg.data(), static_cast<uint32_t>(c.msg.size()));
        EXPECT_TRUE(capture.Contains(c.log, LOG_ERROR)) << c.log << "\n" << capture.Dump();
        // This text begins the log line of an accepted request. Its absence shows that the checks
        // come before the message is logged or dumped.
        EXPECT_FALSE(capture.Contains("clientId: 3, msgLen:")) << c.log;
    }
    EXPECT_TRUE(sink.Msgs().empty());
}

TEST_F(EngineDispatch, LogsRequestAndRejectsUnknownIds)
{
    KernelSink sink;
    LogCapture capture;
    Send(0x1002, KitFlagBytes(1));
    EXPECT_TRUE(capture.Contains("clientId: 3, msgLen: 20, msgId: 0x1002", LOG_DEBUG));
    // The dump shows the bytes in memory order, so id 0x1002 reads 02 10 and the length 8 reads 08
    // 00 00 00. The trailing blank belongs to the text.
    EXPECT_TRUE(capture.Contains("REQ[20] 9f 9f 9f 9f 02 10 00 00 08 00 00 00 01 02 03 04 05 06 07 08 ", LOG_DEBUG));
    // The unusual spelling has to match the engine's log letter for letter.
    EXPECT_TRUE(capture.Contains("commmand not supported", LOG_INFO));
    EXPECT_TRUE(sink.Msgs().empty());
    EXPECT_EQ(KivServer::GetInstance().Requests().GetReqInfoCount(), 0u);
}

TEST_F(EngineDispatch, Hex2Str)
{
    // The size is kept apart from the data so that a null pointer can come with a size of 3 and a
    // real buffer with a size of 0. Null, 0 and anything above 4096 give an empty text and an
    // error.
    struct Case {
        Bytes data;
        bool null;
        size_t size;
        std::string out;
        bool error;
    } cases[] = {
        {{0x01, 0xAB}, false, 2, "01 ab ", false},
        {{0x00}, false, 1, "00 ", false},
        {{}, true, 3, "", true},
        {{0x01}, false, 0, "", true},
        {Bytes(4097, 0xFF), false, 4097, "", true},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        std::string s = KivLogUtil::Hex2Str(c.null ? nullptr : c.data.data(), static_cast<uint32_t>(c.size));
        EXPECT_EQ(s, c.out);
        EXPECT_EQ(capture.Contains("Hex2Str, invalid hex data, size: " + std::to_string(c.size), LOG_ERROR), c.error);
    }
    Bytes big(4096, 0xFF);
    // At the largest size each byte takes two digits and a blank, 12288 characters in all.
    EXPECT_EQ(KivLogUtil::Hex2Str(big.data(), 4096).size(), 4096u * 3);
}

TEST_F(EngineDispatch, QueryByPayloadLength)
{
    // A query payload has 20 fixed bytes and then 8 per flag. One flag and 2 odd bytes make 30:
    // the flag up to offset 28 is still sent, and the rest is reported once. With no whole flag,
    // nothing is sent or cached.
    struct Case {
        size_t flags;
        size_t extra; // trailing bytes that do not form a whole flag
        const char *error;
    } cases[] = {
        {0, 0, nullptr},
        {0, 4, "Invalid msgLen: 24, offset: 20"},
        {1, 0, nullptr},
        {3, 0, nullptr},
        {1, 2, "Invalid msgLen: 30, offset: 28"},
    };
    KivServer &server = KivServer::GetInstance();
    for (const auto &c : cases) {
        KernelSink sink;
        LogCapture capture;
        Bytes tail;
        for (size_t i = 0; i < c.flags; ++i) {
            Append(tail, FlagBytes(0x101, 0, static_cast<uint16_t>(i + 1)));
        }
        tail.resize(tail.size() + c.extra, 0x55);
        // Drawing a number here makes the next one, before + 1, belong to the request. All
        // messages of one query share it, so their confirmations lead back to a single cache
        // entry.
        uint32_t before = server.GenMsgSn();
        Send(0x1003, ReqPayload(0x30, tail));
        uint32_t sn = before + 1;
        auto msgs = sink.Msgs();
        ASSERT_EQ(msgs.size(), c.flags) << c.flags << "/" << c.extra;
        for (size_t i = 0; i < msgs.size(); ++i) {
            ASSERT_EQ(msgs[i].size(), 32u);
            EXPECT_EQ(CheckHead(msgs[i], 1, sn), FlagBytes(0x101, 0, static_cast<uint16_t>(i + 1)));
            EXPECT_TRUE(capture.Contains("SendMsgToKernel, msgType: 1, msgSn: " + std::to_string(sn) +
                                         ", msgLen: 8, ret: 1", LOG_INFO));
        }
        EXPECT_EQ(capture.Count("Invalid msgLen:"), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_TRUE(capture.Contains(c.error, LOG_ERROR)) << capture.Dump();
        }
        ChrReqInfo info;
        if (c.flags == 0) {
            EXPECT_FALSE(server.Requests().GetReqInfo(sn, info));
            // An empty search text matches every log line, so this counts them all.
            EXPECT_EQ(capture.Count(""), c.error ? 3u : 2u) << capture.Dump(); // the two request logs
            continue;
        }
        ASSERT_TRUE(server.Requests().GetReqInfo(sn, info));
        EXPECT_EQ(info.clientId, CLIENT);
        EXPECT_EQ(info.msgType, 1u);
        EXPECT_EQ(info.kitFlag.data[0], 0x30);
        ASSERT_EQ(info.chrFlags.size(), c.flags);
        EXPECT_EQ(info.chrFlags.back().almId, c.flags);
    }
}

TEST_F(EngineDispatch, QueryIsCachedBeforeItsFirstMessage)
{
    KivServer &server = KivServer::GetInstance();
    size_t seenFlags = 0;
    // The sender looks the request up in the middle of the send. The kernel may answer as soon as
    // it has the first message, so the entry must already be there with both flags, or that answer
    // would find no request.
    server.SetKernelSender([&](const uint8_t *data, uint32_t) {
        ChrReqInfo info;
        // The number starts at offset 16 in the head, low byte first; its two low bytes are enough
        // here.
        uint32_t sn = data[16] | (data[17] << 8);
        if (seenFlags == 0 && server.Requests().GetReqInfo(sn, info)) {
            seenFlags = info.chrFlags.size();
        }
        return true;
    });
    Bytes tail = FlagBytes(0x101, 0, 1);
    Append(tail, FlagBytes(0x101, 0, 2));
    Send(0x1003, ReqPayload(1, tail));
    // The sender refers to local variables, so it must be taken out before they go out of scope.
    server.SetKernelSender(nullptr);
    EXPECT_EQ(seenFlags, 2u);
}

TEST_F(EngineDispatch, SettingsByKindAndLength)
{
    // A setting needs 8 bytes after the 20 fixed ones. With 27 it is not sent, yet it is cached.
    // Swapping 20 bytes for a 24-byte head makes the message 4 bytes longer than the payload, so
    // 4092 fills the 4096 bytes exactly, while 4093 fails in the copy and leaves no entry.
    struct Case {
        uint16_t msgId;
        size_t len;
        uint32_t kernelType;
        bool sent;
        bool cached;
        const char *error;
    } cases[] = {
        {0x1007, 27, 20, false, true, "ProcSettingReq, invalid req msg, msgType: 0, msgSn: %SN%, msgLen: 0"},
        {0x1007, 28, 20, true, true, nullptr},
        {0x1009, 28, 21, true, true, nullptr},
        {0x1011, 40, 22, true, true, nullptr},
        {0x1011, 4092, 22, true, true, nullptr},
        {0x1007, 4093, 20, false, false, "memcpy_s failed, errno: "},
    };
    KivServer &server = KivServer::GetInstance();
    for (const auto &c : cases) {
        KernelSink sink;
        LogCapture capture;
        Bytes payload = ReqPayload(0x40, {});
        payload.resize(c.len);
        for (size_t i = 20; i < c.len; ++i) {
            // The rising values would show a copy that started at the wrong offset, which equal
            // bytes would hide.
            payload[i] = static_cast<uint8_t>(i);
        }
        uint32_t sn = server.GenMsgSn() + 1;
        Send(c.msgId, payload);
        auto msgs = sink.Msgs();
        ASSERT_EQ(msgs.size(), c.sent ? 1u : 0u) << c.len;
        if (c.sent) {
            EXPECT_EQ(msgs[0].size(), c.len + 4);
            EXPECT_EQ(CheckHead(msgs[0], c.kernelType, sn), Bytes(payload.begin() + 20, payload.end()));
            EXPECT_TRUE(capture.Contains("SendMsgToKernel, msgType: " + std::to_string(c.kernelType) + ", msgSn: " +
                                         std::to_string(sn) + ", msgLen: " + std::to_string(c.len - 20) + ", ret: 1",
                                         LOG_INFO));
        }
        if (c.error) {
            std::string text = c.error;
            // The table cannot know the number, so a mark of four characters holds its place until
            // the request is about to be made.
            auto at = text.find("%SN%");
            if (at != std::string::npos) {
                text.replace(at, 4, std::to_string(sn));
            }
            EXPECT_TRUE(capture.Contains(text, LOG_ERROR)) << text << "\n" << capture.Dump();
        }
        ChrReqInfo info;
        ASSERT_EQ(server.Requests().GetReqInfo(sn, info), c.cached) << c.len;
        if (c.cached) {
            EXPECT_EQ(info.msgType, c.kernelType);
            EXPECT_TRUE(info.chrFlags.empty());
            // The kit flag bytes count up from the seed, so the last of the eight is 0x40 + 7.
            EXPECT_EQ(info.kitFlag.data[7], 0x47);
        }
    }
}

TEST_F(EngineDispatch, SettingFailedSendStaysCached)
{
    // This sink reports every send as failed. The request stays cached all the same, because it
    // was entered regardless of the outcome; only the logged ret tells the two apart.
    KernelSink sink(false);
    LogCapture capture;
    KivServer &server = KivServer::GetInstance();
    uint32_t sn = server.GenMsgSn() + 1;
    Bytes payload = ReqPayload(1, Bytes(8, 1));
    Send(0x1007, payload);
    EXPECT_TRUE(capture.Contains("SendMsgToKernel, msgType: 20, msgSn: " + std::to_string(sn) + ", msgLen: 8, ret: 0"));
    ChrReqInfo info;
    EXPECT_TRUE(server.Requests().GetReqInfo(sn, info));
}

TEST_F(EngineDispatch, ExtendedQueryByLength)
{
    // Behind the 20 fixed bytes come one 8-byte flag and at least one byte more, so 28 is too
    // short and 29 is the minimum. Unlike a short setting, a refused query of this kind is not
    // cached.
    struct Case {
        size_t len;
        bool sent;
    } cases[] = {{28, false}, {29, true}, {100, true}, {4093, false}};
    KivServer &server = KivServer::GetInstance();
    for (const auto &c : cases) {
        KernelSink sink;
        LogCapture capture;
        Bytes payload = ReqPayload(0x50, FlagBytes(0x101, 1, 2));
        payload.resize(c.len, 0x77);
        uint32_t sn = server.GenMsgSn() + 1;
        Send(0x1013, payload);
        auto msgs = sink.Msgs();
        ASSERT_EQ(msgs.size(), c.sent ? 1u : 0u) << c.len;
        ChrReqInfo info;
        EXPECT_EQ(server.Requests().GetReqInfo(sn, info), c.sent);
        if (c.sent) {
            // The flag and the bytes after it go out together as one message of type 1, but only
            // the flag is kept for matching the confirmation.
            EXPECT_EQ(CheckHead(msgs[0], 1, sn), Bytes(payload.begin() + 20, payload.end()));
            ASSERT_EQ(info.chrFlags.size(), 1u);
            EXPECT_EQ(info.chrFlags[0].modemId, 1);
            EXPECT_EQ(info.chrFlags[0].almId, 2);
        } else if (c.len < 29) {
            EXPECT_TRUE(capture.Contains("ProcQueryExReq, invalid req msg, msgType: 0, msgSn: " + std::to_string(sn) +
                                         ", msgLen: 0", LOG_ERROR));
        } else {
            EXPECT_TRUE(capture.Contains("memcpy_s failed, errno: ", LOG_ERROR));
        }
    }
}

TEST_F(EngineDispatch, ShortRequestsOfOtherKinds)
{
    // The lengths logged here are those of the payload, without the 12-byte message head.
    struct Case {
        uint16_t msgId;
        size_t len;
        const char *log;
    } cases[] = {
        {0x1021, 15, "invalid msg, clientId: 3, msgLen: 15"},
        {0x1023, 11, "Invalid msg data or msgLen: 11"},
        {0x1027, 15, "Invalid msg data: 0 or msgLen: 15"},
    };
    KernelSink sink;
    for (const auto &c : cases) {
        LogCapture capture;
        Send(c.msgId, Bytes(c.len, 0));
        EXPECT_TRUE(capture.Contains(c.log, LOG_ERROR)) << c.log;
    }
    EXPECT_TRUE(sink.Msgs().empty());
    EXPECT_EQ(KivServer::GetInstance().Requests().GetGroupReqInfoCount(), 0u);
}

TEST_F(EngineDispatch, GroupConfigurationRequest)
{
    KernelSink sink;
    KivServer &server = KivServer::GetInstance();
    LogCapture capture;
    Bytes payload = KitFlagBytes(1);
    payload.resize(16, 0);
    // Byte 8 follows the kit flag and holds the configuration type. Type 4 is refused before
    // anything is cached.
    payload[8] = 4;
    Send(0x1027, payload);
    EXPECT_TRUE(capture.Contains("invalid config type: 4, clientId: 3", LOG_ERROR));
    EXPECT_EQ(server.Requests().GetGroupReqInfoCount(), 0u);
    // Without a configuration the request is cached and left to the timeout.
    payload[8] = 2;
    uint32_t sn = server.GenMsgSn() + 1;
    Send(0x1027, payload);
    // This holds only while no configuration for type 2 is loaded. The request then waits with
    // scene id 0xFFFF and nothing goes to the kernel.
    EXPECT_TRUE(capture.Contains("there is no config, config type: 2, groupSn: " + std::to_string(sn) +
                                 ", clientId: 3", LOG_ERROR));
    EXPECT_EQ(server.Requests().GetSceneId(sn), 0xFFFF);
    EXPECT_TRUE(sink.Msgs().empty());
}

TEST_F(EngineDispatch, BlackListAndPriorityEntries)
{
    // The lists have a tighter limit than settings, which may carry 4072 bytes. Here 508 entries
    // of 8 bytes (4064) and 339 of 12 (4068) pass, while 509 (4072) and 340 (4080) are refused
    // whole; a list is never cut short.
    struct Case {
        bool priority;
        size_t entries;
        bool sent;
    } cases[] = {{false, 1, true}, {false, 508, true}, {false, 509, false}, {true, 1, true}, {true, 339, true},
                 {true, 340, false}};
    KivServer &server = KivServer::GetInstance();
    for (const auto &c : cases) {
        KernelSink sink;
        LogCapture capture;
        std::vector<ChrInfo> infos;
        for (size_t i = 0; i < c.entries; ++i) {
            infos.push_back({static_cast<uint32_t>(0x100 + i), 1, static_cast<uint16_t>(i + 1)});
        }
        bool ok = c.priority ? server.ProcPriorityConfigReq(CLIENT, 9, infos)
                             : server.ProcBlackListConfigReq(CLIENT, 9, infos);
        EXPECT_EQ(ok, c.sent);
        auto msgs = sink.Msgs();
        ASSERT_EQ(msgs.size(), c.sent ? 1u : 0u);
        size_t entryLen = c.priority ? 12 : 8;
        if (!c.sent) {
            std::string func = c.priority ? "ProcPriorityConfigReq" : "ProcBlackListConfigReq";
            EXPECT_TRUE(capture.Contains("[" + func + ":", LOG_ERROR));
            EXPECT_TRUE(capture.Contains("invalid msgLen: " + std::to_string(entryLen * c.entries) +
                                         ", groupSn: 9, clientId: 3", LOG_ERROR));
            continue;
        }
        Bytes body = CheckHead(msgs[0], c.priority ? 21 : 20, 9);
        ASSERT_EQ(body.size(), entryLen * c.entries);
        Bytes expected;
        for (const auto &info : infos) {
            PutU32(expected, info.moduleId);
            PutU16(expected, info.almId);
            // Only module and alm are written, and the rest of the entry is zero: 2 bytes in the
            // black list, 6 in the priority list. The 1 set between them in each info does not
            // show up in the message.
            expected.resize(expected.size() + entryLen - 6, 0);
        }
        EXPECT_EQ(body, expected);
    }
}
