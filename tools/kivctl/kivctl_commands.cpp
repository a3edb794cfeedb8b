/*
 * Implements the kivctl commands that send one request, read the interface version or only listen,
 * and builds the list of all commands. Setup binds the argument texts to members, Check turns them
 * into typed values, and Run uses those values, so the calls must come in that order on the same
 * object. Except for hdi-version and listen, Run builds a message, hands it to the session and
 * returns the status of Send without looking at answers. What ends the wait afterwards is
 * described by RequestId, Follows and DefaultCount.
 */
#include "kivctl_commands.h"

#include <nlohmann/json.hpp>

#include "kivctl_answers.h"
#include "kivctl_message.h"

namespace Kivctl {
namespace {
using namespace ZeKivService;
// The ids SettingCommand accepts for --id. Each also needs an entry in the table of final answers,
// or a setting would not end at its answer.
constexpr uint32_t SETTING_IDS[] = {MSG_ID_SETTING, MSG_ID_SETTING_PRIORITY, MSG_ID_SETTING_EX};
// Where the four bytes of msgLen start in the 12-byte head; SendCommand overwrites them for
// --head-len.
constexpr size_t MSG_LEN_OFFSET = 8;

// Adds the argument's name and text to the parser's reason, so that a command with several
// arguments shows which one was wrong.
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
        // CLI11 stores a reference to the member and fills it while parsing, so this object must
        // outlive the parse. The number is taken as text so that ParseNumber decides which forms
        // are valid and the error can quote the input.
        sub.add_option("MSGID", m_msgIdText, "message id, a NUMBER")->required()->type_name("NUMBER");
        sub.add_option("HEX", m_hex, "payload bytes, HEX")->required()->type_name("HEX");
        sub.add_option("--head-len", m_headLenText, "msgLen written into the head instead of the payload length, a NUMBER")
            ->type_name("NUMBER");
        sub.add_flag("--raw", m_raw, "send HEX as the whole message, without a head");
    }
    bool Check(std::string &error) override
    {
        uint64_t v = 0;
        // The upper limit makes the narrowing to 16 bits below lossless.
        if (!ParseNumber(m_msgIdText, UINT16_MAX, v)) {
            error = "invalid MSGID: " + m_msgIdText;
            return false;
        }
        m_msgId = static_cast<uint16_t>(v);
        // An empty text means the option was not given, and m_headLen stays -1. A given 0 is
        // stored as 0 and does replace the length, so the two cases stay distinct.
        if (!m_headLenText.empty()) {
            if (!ParseNumber(m_headLenText, UINT32_MAX, v)) {
                error = "invalid --head-len: " + m_headLenText;
                return false;
            }
            m_headLen = static_cast<int64_t>(v);
        }
        // The same bytes serve as payload or, with --raw, as the whole message. MSGID is required
        // and checked in both cases.
        return ParseHexArg(m_hex, "HEX", m_payload, error);
    }
    // A well-formed request kivctl knows ends at its final answer; any other (also one with a
    // head made up by --raw or --head-len) waits out --wait.
    int RequestId() const override
    {
        return !m_raw && m_headLen < 0 && KnowsFinalAnswers(m_msgId) ? m_msgId : -1;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        // Takes precedence over the rest: with --raw neither the id nor --head-len affects what is
        // sent.
        if (m_raw) {
            return ctx.session.Send(m_payload, error);
        }
        std::vector<uint8_t> msg = BuildRequest(m_msgId, m_payload);
        if (m_headLen >= 0) {
            // Writes the length low byte first: 300 becomes 2C 01 00 00. Only the head changes, so
            // the payload may be longer or shorter than it claims.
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
    // Wider than the 32-bit field so that every possible length fits beside -1 for "not given".
    int64_t m_headLen = -1;
    std::vector<uint8_t> m_payload;
};

// Gets its result from a direct call on the service rather than from a message. That is why it
// needs no client registration and, with a count of 0, waits for nothing after Run.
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
        // Nothing is printed on failure, so major and minor are never shown with their initial
        // zeros.
        if (ret != 0) {
            error = "the service did not give its interface version (status " + std::to_string(ret) + ")";
            return EXIT_UNREACHABLE;
        }
        if (ctx.pretty) {
            ctx.out("interface version " + std::to_string(major) + "." + std::to_string(minor));
            return EXIT_OK;
        }
        // The ordered form keeps the keys as inserted, major before minor; the plain json type
        // would sort them.
        nlohmann::ordered_json line;
        line["major"] = major;
        line["minor"] = minor;
        ctx.out(line.dump());
        return EXIT_OK;
    }
    int DefaultCount() const override { return 0; }
    bool NeedsClient() const override { return false; }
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
    // The answer carries the same id as the request, and the table of final answers lists it that
    // way, so the run ends at the first such message.
    int RequestId() const override { return MSG_ID_VERSION; }
};

// Sends nothing: Run succeeds at once, and Follows keeps the run open so that arriving messages
// can be printed. RequestId stays at its default of -1, so no answer ends it.
class ListenCommand : public Command {
public:
    const char *Name() const override { return "listen"; }
    const char *Help() const override
    {
        return "print what the service sends (indications, scene results, notifications, AMC) until Ctrl-C";
    }
    void Setup(CLI::App &) override {}
    int Run(CommandContext &, std::string &) override { return EXIT_OK; }
    bool Follows() const override { return true; }
};

// format N: this client's data format (request 0x1001), then what arrives, as listen.
class FormatCommand : public Command {
public:
    const char *Name() const override { return "format"; }
    const char *Help() const override
    {
        return "set the data format (request 0x1001: 0 raw, 2 JSON), then print what arrives until Ctrl-C";
    }
    void Setup(CLI::App &sub) override { sub.add_option("N", m_formatText, "data format, a NUMBER")->required()->type_name("NUMBER"); }
    bool Check(std::string &error) override
    {
        uint64_t v = 0;
        // Only the 32-bit range is checked here. A format other than the two named in the help
        // text is still sent, and the service decides on it.
        if (!ParseNumber(m_formatText, UINT32_MAX, v)) {
            error = "invalid N (a data format, 0 to 4294967295): " + m_formatText;
            return false;
        }
        m_format = static_cast<uint32_t>(v);
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_DATA_FORMAT, BuildFormatPayload(ctx.kitFlag, m_format)), error);
    }
    // Together with the default RequestId of -1 this keeps the run going after the service has
    // answered the format request.
    bool Follows() const override { return true; }

private:
    std::string m_formatText;
    uint32_t m_format = 0;
};

// Appends to flags and stops at the first bad text, leaving the ones before it in place. Callers
// pass an empty list and must drop it on failure; a second call with the same list would add the
// flags twice.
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
        sub.add_option("FLAGS", m_flagTexts, "CHR messages as MODULE:MODEM:ALM")->required()->type_name("MODULE:MODEM:ALM");
    }
    bool Check(std::string &error) override { return ParseFlags(m_flagTexts, m_flags, error); }
    int Run(CommandContext &ctx, std::string &error) override
    {
        // All flags given on the command line go into this one request, in the order they were
        // typed.
        return ctx.session.Send(BuildRequest(MSG_ID_QUERY, BuildQueryPayload(ctx.kitFlag, m_flags)), error);
    }
    int RequestId() const override { return MSG_ID_QUERY; }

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
        sub.add_option("FLAG", m_flagText, "the CHR message as MODULE:MODEM:ALM")->required()->type_name("MODULE:MODEM:ALM");
        sub.add_option("PARAMHEX", m_paramHex, "parameter bytes in hex (at least one)")->required()->type_name("HEX");
    }
    bool Check(std::string &error) override
    {
        std::vector<ChrFlagArg> flags;
        // The flag is parsed first, so when both arguments are bad the error names the flag and
        // the hex is not looked at.
        if (!ParseFlags({m_flagText}, flags, error) || !ParseHexArg(m_paramHex, "PARAMHEX", m_params, error)) {
            return false;
        }
        // Exists because ParseFlags returned true for exactly one text.
        m_flag = flags[0];
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_QUERY_EX, BuildQueryExPayload(ctx.kitFlag, m_flag, m_params)),
                                error);
    }
    int RequestId() const override { return MSG_ID_QUERY_EX; }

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
        sub.add_option("HEX", m_hex, "setting bytes in hex")->required()->type_name("HEX");
        sub.add_option("--id", m_idText, "request id: 0x1007, 0x1009 or 0x1011")->type_name("ID");
    }
    bool Check(std::string &error) override
    {
        uint64_t v = 0;
        // The default text 0x1007 takes the same path as a typed id, so leaving out --id needs no
        // separate case.
        if (!ParseNumber(m_idText, UINT16_MAX, v)) {
            error = "invalid --id: " + m_idText;
            return false;
        }
        bool known = false;
        // Compares the full 64-bit value, and the id is narrowed only after a match.
        for (uint32_t id : SETTING_IDS) {
            known = known || id == v;
        }
        if (!known) {
            error = "invalid --id (0x1007, 0x1009 or 0x1011): " + m_idText;
            return false;
        }
        m_id = static_cast<uint16_t>(v);
        return ParseHexArg(m_hex, "HEX", m_setting, error);
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(m_id, BuildSettingPayload(ctx.kitFlag, m_setting)), error);
    }
    // Valid after Check, which stores the chosen id. Each of the three ids has its own answer id,
    // so returning a fixed one would make the run wait for the wrong message.
    int RequestId() const override { return m_id; }

private:
    std::string m_hex;
    std::string m_idText = "0x1007";
    uint16_t m_id = MSG_ID_SETTING;
    std::vector<uint8_t> m_setting;
};
} // namespace

// Makes new command objects owned by the returned vector. They must be kept until the run is over,
// since the option parser refers to their members and Run reads them. The three Add functions
// extend the same vector with the commands defined elsewhere.
std::vector<std::unique_ptr<Command>> MakeCommands()
{
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<SendCommand>());
    commands.push_back(std::make_unique<HdiVersionCommand>());
    commands.push_back(std::make_unique<VersionCommand>());
    commands.push_back(std::make_unique<ListenCommand>());
    commands.push_back(std::make_unique<FormatCommand>());
    commands.push_back(std::make_unique<QueryCommand>());
    commands.push_back(std::make_unique<QueryExCommand>());
    commands.push_back(std::make_unique<SettingCommand>());
    AddSideCommands(commands);
    AddSceneCommands(commands);
    AddStatusCommands(commands);
    return commands;
}

} // namespace Kivctl
