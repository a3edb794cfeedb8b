#include "kivctl_commands.h"

#include <nlohmann/json.hpp>

#include "kivctl_message.h"

namespace Kivctl {
namespace {
using namespace ZeKivService;
constexpr uint32_t SETTING_IDS[] = {MSG_ID_SETTING, MSG_ID_SETTING_PRIORITY, MSG_ID_SETTING_EX};
constexpr size_t MSG_LEN_OFFSET = 8;

bool ParseHexArg(const std::string &text, const char *what, std::vector<uint8_t> &out, std::string &error)
{
    std::string why;
    if (!ParseHex(text, out, why)) {
        error = std::string("invalid hex for ") + what + ": " + text + " (" + why + ")";
        return false;
    }
    return true;
}

// send MSGID HEX: any request, the payload wrapped in the 12-byte head.
class SendCommand : public Command {
public:
    const char *Name() const override { return "send"; }
    const char *Help() const override { return "send MSGID HEX: a raw request (HEX wrapped in the 12-byte head)"; }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("MSGID", m_msgIdText, "message id, a NUMBER")->required();
        sub.add_option("HEX", m_hex, "payload bytes, HEX")->required();
        sub.add_option("--head-len", m_headLenText, "msgLen written into the head instead of the payload length, a NUMBER");
        sub.add_flag("--raw", m_raw, "send HEX as the whole message, without a head");
    }
    bool Check(std::string &error) override
    {
        uint64_t v = 0;
        if (!ParseNumber(m_msgIdText, UINT16_MAX, v)) {
            error = "invalid MSGID: " + m_msgIdText;
            return false;
        }
        m_msgId = static_cast<uint16_t>(v);
        if (!m_headLenText.empty()) {
            if (!ParseNumber(m_headLenText, UINT32_MAX, v)) {
                error = "invalid --head-len: " + m_headLenText;
                return false;
            }
            m_headLen = static_cast<int64_t>(v);
        }
        return ParseHexArg(m_hex, "HEX", m_payload, error);
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        if (m_raw) {
            return ctx.session.Send(m_payload, error);
        }
        std::vector<uint8_t> msg = BuildRequest(m_msgId, m_payload);
        if (m_headLen >= 0) {
            for (int i = 0; i < 4; ++i) {
                msg[MSG_LEN_OFFSET + i] = static_cast<uint8_t>(static_cast<uint64_t>(m_headLen) >> (8 * i));
            }
        }
        return ctx.session.Send(msg, error);
    }

private:
    std::string m_msgIdText;
    std::string m_hex;
    std::string m_headLenText;
    bool m_raw = false;
    uint16_t m_msgId = 0;
    int64_t m_headLen = -1;
    std::vector<uint8_t> m_payload;
};

class HdiVersionCommand : public Command {
public:
    const char *Name() const override { return "hdi-version"; }
    const char *Help() const override { return "the interface version (GetVersion)"; }
    void Setup(CLI::App &) override {}
    int Run(CommandContext &ctx, std::string &error) override
    {
        uint32_t major = 0;
        uint32_t minor = 0;
        int32_t ret = ctx.session.Service()->GetVersion(major, minor);
        if (ret != 0) {
            error = "GetVersion failed: status " + std::to_string(ret);
            return EXIT_UNREACHABLE;
        }
        nlohmann::ordered_json line;
        line["major"] = major;
        line["minor"] = minor;
        ctx.out(line.dump());
        return EXIT_OK;
    }
    int DefaultCount() const override { return 0; }
};

// The service version request (0x1000): KitFlag and four zero bytes.
class VersionCommand : public Command {
public:
    const char *Name() const override { return "version"; }
    const char *Help() const override { return "the service version (request 0x1000)"; }
    void Setup(CLI::App &) override {}
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_VERSION, BuildVersionPayload(ctx.kitFlag)), error);
    }
    int DefaultCount() const override { return 1; }
};

class ListenCommand : public Command {
public:
    const char *Name() const override { return "listen"; }
    const char *Help() const override { return "print what the service sends (indications, scene results, notifications, AMC)"; }
    void Setup(CLI::App &) override {}
    int Run(CommandContext &, std::string &) override { return EXIT_OK; }
};

bool ParseFlags(const std::vector<std::string> &texts, std::vector<ChrFlagArg> &flags, std::string &error)
{
    for (const auto &text : texts) {
        ChrFlagArg flag;
        if (!ParseChrFlag(text, flag)) {
            error = "invalid CHR flag (MODULE:MODEM:ALM): " + text;
            return false;
        }
        flags.push_back(flag);
    }
    return true;
}

// Single query (0x1003): one ChrFlag per message.
class QueryCommand : public Command {
public:
    const char *Name() const override { return "query"; }
    const char *Help() const override { return "query CHR messages (request 0x1003): MODULE:MODEM:ALM..."; }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("FLAGS", m_flagTexts, "CHR messages as MODULE:MODEM:ALM")->required();
    }
    bool Check(std::string &error) override { return ParseFlags(m_flagTexts, m_flags, error); }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_QUERY, BuildQueryPayload(ctx.kitFlag, m_flags)), error);
    }

private:
    std::vector<std::string> m_flagTexts;
    std::vector<ChrFlagArg> m_flags;
};

// Extended query (0x1013): one ChrFlag and parameter bytes for the modem.
class QueryExCommand : public Command {
public:
    const char *Name() const override { return "query-ex"; }
    const char *Help() const override { return "extended query (request 0x1013): MODULE:MODEM:ALM PARAMHEX"; }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("FLAG", m_flagText, "the CHR message as MODULE:MODEM:ALM")->required();
        sub.add_option("PARAMHEX", m_paramHex, "parameter bytes in hex (at least one)")->required();
    }
    bool Check(std::string &error) override
    {
        std::vector<ChrFlagArg> flags;
        if (!ParseFlags({m_flagText}, flags, error) || !ParseHexArg(m_paramHex, "PARAMHEX", m_params, error)) {
            return false;
        }
        m_flag = flags[0];
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_QUERY_EX, BuildQueryExPayload(ctx.kitFlag, m_flag, m_params)),
                                error);
    }

private:
    std::string m_flagText;
    std::string m_paramHex;
    ChrFlagArg m_flag;
    std::vector<uint8_t> m_params;
};

// Setting (0x1007, 0x1009 or 0x1011): setting bytes passed to the modem as they are.
class SettingCommand : public Command {
public:
    const char *Name() const override { return "setting"; }
    const char *Help() const override { return "a setting request (0x1007, 0x1009 or 0x1011): HEX"; }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("HEX", m_hex, "setting bytes in hex")->required();
        sub.add_option("--id", m_idText, "request id: 0x1007 (default), 0x1009 or 0x1011");
    }
    bool Check(std::string &error) override
    {
        uint64_t v = 0;
        if (!ParseNumber(m_idText, UINT16_MAX, v)) {
            error = "invalid --id: " + m_idText;
            return false;
        }
        bool known = false;
        for (uint32_t id : SETTING_IDS) {
            known = known || id == v;
        }
        if (!known) {
            error = "--id must be 0x1007, 0x1009 or 0x1011";
            return false;
        }
        m_id = static_cast<uint16_t>(v);
        return ParseHexArg(m_hex, "HEX", m_setting, error);
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(m_id, BuildSettingPayload(ctx.kitFlag, m_setting)), error);
    }

private:
    std::string m_hex;
    std::string m_idText = "0x1007";
    uint16_t m_id = MSG_ID_SETTING;
    std::vector<uint8_t> m_setting;
};
} // namespace

std::vector<std::unique_ptr<Command>> MakeCommands()
{
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<SendCommand>());
    commands.push_back(std::make_unique<HdiVersionCommand>());
    commands.push_back(std::make_unique<VersionCommand>());
    commands.push_back(std::make_unique<ListenCommand>());
    commands.push_back(std::make_unique<QueryCommand>());
    commands.push_back(std::make_unique<QueryExCommand>());
    commands.push_back(std::make_unique<SettingCommand>());
    AddSideCommands(commands);
    AddSceneCommands(commands);
    AddStatusCommands(commands);
    return commands;
}

} // namespace Kivctl
