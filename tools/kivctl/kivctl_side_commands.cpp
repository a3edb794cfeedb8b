// The side-channel commands: AMC messages, modem-log commands and AP video-decode reports.
#include <algorithm>
#include <cstring>

#include "kivctl_commands.h"
#include "kivctl_message.h"

namespace Kivctl {
namespace {
using ZeKivService::MSG_ID_AMC;
using ZeKivService::MSG_ID_AP_REPORT;
constexpr uint32_t AMC_MASK = ZeKivService::ZE_FUNC_FILTER_AMC;
// The service takes requests of 24 bytes or more: 12 bytes of AMC data at least.
constexpr size_t AMC_MIN_LEN = 12;
constexpr size_t MODEMLOG_HEAD_SLOT = 8;
// The full record holds the four-byte word at 116 to 119; the 88-byte short one ends before it.
constexpr size_t AP_DATA_FULL = 132;
constexpr size_t AP_DATA_SHORT = 88;
constexpr size_t AP_SIZE_TRENDS_OFFSET = 116;

// Appends the low bytes of v, lowest first: v 0x1021 with 2 bytes adds 21 10. bytes must not
// exceed 8, since a shift by 64 or more is undefined.
void PutLe(std::vector<uint8_t> &b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// amc HEX: the bytes go to the AMC port unchanged (0x1101); registers for AMC reports.
class AmcCommand : public Command {
public:
    const char *Name() const override { return "amc"; }
    const char *Help() const override { return "write HEX to the AMC port (request 0x1101); prints AMC reports"; }
    void Setup(CLI::App &sub) override { sub.add_option("HEX", m_hex, "bytes for the AMC port, in hex")->required()->type_name("HEX"); }
    bool Check(std::string &error) override
    {
        // Check fills m_bytes, so Run depends on a Check that succeeded.
        if (!ParseHex(m_hex, m_bytes)) {
            error = "invalid HEX: " + m_hex;
            return false;
        }
        if (m_bytes.size() < AMC_MIN_LEN) {
            error = "HEX needs at least 12 bytes (the service refuses shorter requests)";
            return false;
        }
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_AMC, m_bytes), error);
    }
    // The registration mask this command proposes, so that AMC reports reach the callback.
    int64_t DefaultMask() const override { return AMC_MASK; }

private:
    std::string m_hex;
    std::vector<uint8_t> m_bytes;
};

// modemlog ID HEX: a modem-log command; the service puts its 8-byte head in front of HEX.
class ModemlogCommand : public Command {
public:
    const char *Name() const override { return "modemlog"; }
    const char *Help() const override
    {
        return "a modem-log command ID (below 0x1000) with data HEX; 60 with 01000000 starts, 00000000 stops";
    }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("ID", m_idText, "command id, decimal or 0x-hex, below 0x1000")->required()->type_name("NUMBER");
        sub.add_option("HEX", m_hex, "command data in hex")->required()->type_name("HEX");
    }
    bool Check(std::string &error) override
    {
        uint64_t id = 0;
        // The 0xFFF bound also makes the narrowing to uint16_t below lossless.
        if (!ParseNumber(m_idText, 0xFFF, id)) {
            error = "invalid ID (below 0x1000): " + m_idText;
            return false;
        }
        m_id = static_cast<uint16_t>(id);
        if (!ParseHex(m_hex, m_data)) {
            error = "invalid HEX: " + m_hex;
            return false;
        }
        // The service takes requests from 24 bytes on: at least four data bytes.
        if (m_data.size() < 4) {
            error = "HEX needs at least 4 bytes";
            return false;
        }
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        // Sized once: growing an 8-byte vector trips a false array-bounds warning of gcc 12 at -O3.
        std::vector<uint8_t> payload(MODEMLOG_HEAD_SLOT + m_data.size(), 0);
        // The first eight bytes stay zero as room for the service's head. HEX 01000000 gives a
        // 12-byte payload: eight zeros, then 01 00 00 00. With the 12 bytes that precede a
        // payload, that is exactly the 24-byte minimum.
        std::copy(m_data.begin(), m_data.end(), payload.begin() + MODEMLOG_HEAD_SLOT);
        return ctx.session.Send(BuildRequest(m_id, payload), error);
    }

private:
    std::string m_idText;
    std::string m_hex;
    uint16_t m_id = 0;
    std::vector<uint8_t> m_data;
};

// ap-report: a video-decode report of an app, in the alarm data layout (0x1021).
class ApReportCommand : public Command {
public:
    const char *Name() const override { return "ap-report"; }
    const char *Help() const override { return "an AP video-decode report (request 0x1021)"; }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("--package", m_package, "package name of the app")->required()->type_name("NAME");
        sub.add_option("--alarm-id", m_almText, "alarm id: 1 (full record) or 2 (short)")->type_name("NUMBER");
        sub.add_option("--module-id", m_moduleText, "module id (16-bit)")->type_name("NUMBER");
        sub.add_option("--size-trends", m_sizeTrendsText, "sizeTrends word (alarm id 1 only)")->type_name("NUMBER");
        sub.add_option("--data-len", m_dataLenText, "alarm data length (default 132 for alarm 1, 88 for 2)")
            ->type_name("NUMBER");
    }
    bool Check(std::string &error) override
    {
        uint64_t alm = 0;
        uint64_t module = 0;
        uint64_t trends = 0;
        uint64_t dataLen = 0;
        // Parsing stops at the first bad option, so the values are used only after the whole
        // condition passes. An absent --data-len is valid and gets its default below.
        if (!ParseNumber(m_almText, UINT16_MAX, alm) || !ParseNumber(m_moduleText, UINT16_MAX, module) ||
            !ParseNumber(m_sizeTrendsText, UINT32_MAX, trends) ||
            (!m_dataLenText.empty() && !ParseNumber(m_dataLenText, 4096, dataLen))) {
            error = InvalidApOption(alm, module, trends, dataLen);
            return false;
        }
        if (m_dataLenText.empty()) {
            // Id 2 selects 88 bytes; other ids, the default 1 among them, take 132. An explicit
            // --data-len overrides both.
            dataLen = alm == 2 ? AP_DATA_SHORT : AP_DATA_FULL;
        }
        // Keeps the memcpy in Run inside the data buffer, which is m_dataLen bytes long. The
        // comparison is with the final length, so it has to follow the default above.
        if (m_package.size() > dataLen) {
            error = "--package longer than the alarm data";
            return false;
        }
        // The members change only after every test has passed; the bounds given to ParseNumber
        // make these casts lossless.
        m_alm = static_cast<uint16_t>(alm);
        m_module = static_cast<uint16_t>(module);
        m_sizeTrends = static_cast<uint32_t>(trends);
        m_dataLen = static_cast<size_t>(dataLen);
        return true;
    }
    // No answer comes to a report: nothing to wait for.
    int DefaultCount() const override { return 0; }
    int Run(CommandContext &ctx, std::string &error) override
    {
        // The order of these appends is the wire layout: the kit flag, module id, alarm id, four
        // zero bytes, then the alarm data. Module 5 with alarm 2 gives 05 00 02 00 00 00 00 00
        // after the flag.
        std::vector<uint8_t> payload(ctx.kitFlag.begin(), ctx.kitFlag.end());
        PutLe(payload, m_module, 2);
        PutLe(payload, m_alm, 2);
        PutLe(payload, 0, 4);
        // Zero-filled, so the bytes after the package name are defined and a shorter name is
        // zero-padded.
        std::vector<uint8_t> data(m_dataLen, 0);
        memcpy(data.data(), m_package.data(), m_package.size());
        // The word is written when all four of its bytes fit, that is from 120 bytes of data on.
        // With the short default of 88 it is left out, whatever --size-trends says.
        if (m_dataLen >= AP_SIZE_TRENDS_OFFSET + 4) {
            for (int i = 0; i < 4; ++i) {
                data[AP_SIZE_TRENDS_OFFSET + i] = static_cast<uint8_t>(m_sizeTrends >> (8 * i));
            }
        }
        payload.insert(payload.end(), data.begin(), data.end());
        return ctx.session.Send(BuildRequest(MSG_ID_AP_REPORT, payload), error);
    }

private:
    // Names the first option that is not a number in its range.
    std::string InvalidApOption(uint64_t &alm, uint64_t &module, uint64_t &trends, uint64_t &dataLen) const
    {
        // Repeats the parsing in the same order as Check, so the option named is the one that made
        // Check fail. It must be kept in step with the condition and bounds there.
        if (!ParseNumber(m_almText, UINT16_MAX, alm)) {
            return "invalid --alarm-id (0 to 65535): " + m_almText;
        }
        if (!ParseNumber(m_moduleText, UINT16_MAX, module)) {
            return "invalid --module-id (0 to 65535): " + m_moduleText;
        }
        if (!ParseNumber(m_sizeTrendsText, UINT32_MAX, trends)) {
            return "invalid --size-trends (0 to 4294967295): " + m_sizeTrendsText;
        }
        (void)ParseNumber(m_dataLenText, 4096, dataLen);
        // Reaching this point means that the other three options parsed, which leaves --data-len
        // as the culprit.
        return "invalid --data-len (0 to 4096): " + m_dataLenText;
    }

    std::string m_package;
    // The defaults are text, so an omitted option takes the same parsing path as a given one.
    std::string m_almText = "1";
    std::string m_moduleText = "0";
    std::string m_sizeTrendsText = "0";
    // Empty means "not given"; the default cannot be set here because it depends on the alarm id.
    std::string m_dataLenText;
    uint16_t m_alm = 1;
    uint16_t m_module = 0;
    uint32_t m_sizeTrends = 0;
    size_t m_dataLen = AP_DATA_FULL;
};
} // namespace

// The commands live on the heap and the list owns them. Setup binds CLI options to their members
// by reference, so each object has to stay at its address until parsing is done, even when the
// vector grows.
void AddSideCommands(std::vector<std::unique_ptr<Command>> &commands)
{
    commands.push_back(std::make_unique<AmcCommand>());
    commands.push_back(std::make_unique<ModemlogCommand>());
    commands.push_back(std::make_unique<ApReportCommand>());
}

} // namespace Kivctl
