/*
 * Builds the random requests of a soak client, both valid and malformed. Next draws a kind and
 * hands over to one builder, which takes a new KitFlag, fills in what the tracker needs to judge
 * the answer, and encodes the bytes through the Kivctl helpers. Every draw advances m_rng and
 * every KitFlag advances m_serial without a lock, so callers on several threads must take turns.
 */
#include "soak_requests.h"

#include "kivctl_requests.h"

namespace KivSoak {
namespace {
using namespace ZeKivService;
using Kivctl::BuildRequest;
using Kivctl::ChrFlagArg;

constexpr uint8_t KIT_FLAG_MARK = 0x5a;
constexpr size_t HEAD_MSG_LEN_OFFSET = 8;

// The example scenario's confirmation records, one its drop fault leaves unanswered, and keys
// without records (the simulator fails those).
const ChrFlagArg FLAG_POOL[] = {
    {0x101, 0, 0x1}, {0x101, 0, 0x2}, {0x101, 0, 0x3}, {0x101, 1, 0x1},
    {0x103, 0, 0x40}, {0x1ff, 0, 0x7}, {0x102, 0, 0x21},
};

// Lowest byte first: the mark 0x5a ends up in byte 0, the client index from byte 1 and the serial
// from byte 4.
Kivctl::KitFlag ToBytes(uint64_t kitFlag)
{
    Kivctl::KitFlag bytes {};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(kitFlag >> (8 * i));
    }
    return bytes;
}

// Overwrites the length in a finished message, so that only this field is wrong. The message must
// have at least 12 bytes.
void SetHeadMsgLen(std::vector<uint8_t> &msg, uint32_t msgLen)
{
    WriteLe32(msg.data() + HEAD_MSG_LEN_OFFSET, msgLen);
}
} // namespace

// Mark in bits 0 to 7, client index in bits 8 to 31, serial from bit 32. Client 3 with serial 2
// gives 0x000000020000035a. Indexes are cut to 24 bits and must differ within them to keep clients
// apart.
uint64_t RequestMaker::NextKitFlag()
{
    ++m_serial;
    return KIT_FLAG_MARK | (static_cast<uint64_t>(m_clientIndex & 0xffffff) << 8) |
           (static_cast<uint64_t>(m_serial) << 32);
}

// Each call draws anew, so the caller has to keep the value it registers with. Zero is a possible
// result.
uint32_t RequestMaker::Mask()
{
    // Bit 0 raw records, bit 1 the examples' record filter, bit 2 AMC reports, bit 3 unused.
    return m_rng() % 4 == 0 ? 1 : static_cast<uint32_t>(m_rng() % 16);
}

// The upper bound is included: GapMs(2) gives 0, 1 or 2. Callers also use it as a dice roll, where
// a result of 0 has a chance of one in three.
uint32_t RequestMaker::GapMs(uint32_t maxGapMs)
{
    return maxGapMs == 0 ? 0 : static_cast<uint32_t>(m_rng() % (maxGapMs + 1));
}

// Not among the kinds Next picks; the caller asks for it separately.
SoakRequest RequestMaker::DataFormat()
{
    SoakRequest req;
    req.kitFlag = NextKitFlag();
    req.kind = ReqKind::DATA_FORMAT;
    req.msgId = MSG_ID_DATA_FORMAT;
    uint32_t format = m_rng() % 2 == 0 ? 0 : 2;
    req.what = "0x1001 format " + std::to_string(format);
    req.bytes = BuildRequest(MSG_ID_DATA_FORMAT, Kivctl::BuildFormatPayload(ToBytes(req.kitFlag), format));
    return req;
}

SoakRequest RequestMaker::Next()
{
    // Shares out of 100: version 10, query 32, extended query 10, setting 30, malformed 18.
    uint32_t pick = static_cast<uint32_t>(m_rng() % 100);
    if (pick < 10) {
        return Version();
    }
    if (pick < 42) {
        return Query();
    }
    if (pick < 52) {
        return QueryEx();
    }
    if (pick < 82) {
        return Setting();
    }
    return Malformed();
}

SoakRequest RequestMaker::Version()
{
    SoakRequest req;
    req.kitFlag = NextKitFlag();
    req.kind = ReqKind::VERSION;
    req.msgId = MSG_ID_VERSION;
    req.what = "0x1000 version";
    req.bytes = BuildRequest(MSG_ID_VERSION, Kivctl::BuildVersionPayload(ToBytes(req.kitFlag)));
    return req;
}

SoakRequest RequestMaker::Query()
{
    SoakRequest req;
    req.kitFlag = NextKitFlag();
    req.kind = ReqKind::QUERY;
    req.msgId = MSG_ID_QUERY;
    // One to m_maxFlags entries, so the limit must not be zero. Entries are drawn independently
    // and may repeat within a query.
    std::vector<ChrFlagArg> flags(1 + m_rng() % m_maxFlags);
    req.what = "0x1003 query of";
    for (auto &flag : flags) {
        flag = FLAG_POOL[m_rng() % (sizeof(FLAG_POOL) / sizeof(FLAG_POOL[0]))];
        char text[32];
        (void)snprintf(text, sizeof(text), " %x:%x:%x", flag.moduleId, flag.modemId, flag.almId);
        req.what += text;
    }
    req.bytes = BuildRequest(MSG_ID_QUERY, Kivctl::BuildQueryPayload(ToBytes(req.kitFlag), flags));
    return req;
}

SoakRequest RequestMaker::QueryEx()
{
    SoakRequest req;
    req.kitFlag = NextKitFlag();
    // Same kind as a plain query; only the message id tells the two apart.
    req.kind = ReqKind::QUERY;
    req.msgId = MSG_ID_QUERY_EX;
    const ChrFlagArg &flag = FLAG_POOL[m_rng() % (sizeof(FLAG_POOL) / sizeof(FLAG_POOL[0]))];
    // One to eight parameters, all with the same random byte.
    std::vector<uint8_t> params(1 + m_rng() % 8, static_cast<uint8_t>(m_rng()));
    char text[48];
    (void)snprintf(text, sizeof(text), "0x1013 query of %x:%x:%x", flag.moduleId, flag.modemId, flag.almId);
    req.what = text;
    req.bytes = BuildRequest(MSG_ID_QUERY_EX, Kivctl::BuildQueryExPayload(ToBytes(req.kitFlag), flag, params));
    return req;
}

SoakRequest RequestMaker::Setting()
{
    // Pairs each setting id with the id of its confirmation, so that both are chosen by one draw.
    static const uint32_t IDS[][2] = {
        {MSG_ID_SETTING, MSG_ID_SETTING_CNF},
        {MSG_ID_SETTING_PRIORITY, MSG_ID_SETTING_PRIORITY_CNF},
        {MSG_ID_SETTING_EX, MSG_ID_SETTING_EX_CNF},
    };
    const uint32_t *ids = IDS[m_rng() % 3];
    SoakRequest req;
    req.kitFlag = NextKitFlag();
    req.kind = ReqKind::SETTING;
    req.msgId = ids[0];
    req.settingCnf = ids[1];
    // Module, modem and alarm id first, as the kernel reads them, then setting values.
    std::vector<uint8_t> setting(8 + m_rng() % 17);
    // 8 to 24 bytes, all random, including the leading ids; these need not match an entry of
    // FLAG_POOL.
    for (auto &byte : setting) {
        byte = static_cast<uint8_t>(m_rng());
    }
    char text[32];
    (void)snprintf(text, sizeof(text), "0x%04x setting", ids[0]);
    req.what = text;
    req.bytes = BuildRequest(static_cast<uint16_t>(ids[0]), Kivctl::BuildSettingPayload(ToBytes(req.kitFlag), setting));
    return req;
}

SoakRequest RequestMaker::Malformed()
{
    SoakRequest req;
    // Even a malformed request carries its own KitFlag, so it can be told apart in the tracker.
    req.kitFlag = NextKitFlag();
    req.kind = ReqKind::MALFORMED;
    Kivctl::KitFlag kit = ToBytes(req.kitFlag);
    std::vector<uint8_t> kitOnly(kit.begin(), kit.end());
    switch (m_rng() % 6) {
        case 0: // below the client layer's 24 bytes
            req.what = "malformed: 20-byte version message";
            req.bytes = BuildRequest(MSG_ID_VERSION, kitOnly);
            break;
        case 1:
            req.what = "malformed: head length beyond the message";
            req.bytes = BuildRequest(MSG_ID_VERSION, Kivctl::BuildVersionPayload(kit));
            SetHeadMsgLen(req.bytes, 40);
            break;
        case 2:
            req.what = "malformed: head length below the KitFlag";
            req.bytes = BuildRequest(MSG_ID_QUERY_EX, Kivctl::BuildQueryExPayload(kit, FLAG_POOL[0], {1, 2}));
            // A claimed length of 4 cannot hold the 8-byte KitFlag, though the bytes are all
            // present.
            SetHeadMsgLen(req.bytes, 4);
            break;
        case 3:
            req.what = "malformed: unknown id 0x1002";
            // The payload is a valid version payload, so only the id is wrong.
            req.bytes = BuildRequest(0x1002, Kivctl::BuildVersionPayload(kit));
            break;
        case 4:
            req.what = "malformed: query of no flag";
            req.bytes = BuildRequest(MSG_ID_QUERY, Kivctl::BuildQueryPayload(kit, {}));
            break;
        default:
            req.what = "malformed: 0x1013 without parameters";
            req.bytes = BuildRequest(MSG_ID_QUERY_EX, Kivctl::BuildQueryExPayload(kit, FLAG_POOL[0], {}));
            break;
    }
    // Takes the id back from the built message, which serves all six cases; the shortest has 20
    // bytes, enough for this read.
    req.msgId = ReadLe16(req.bytes.data() + 4);
    return req;
}

} // namespace KivSoak
