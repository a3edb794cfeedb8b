// Scene queries (0x1023) and group configuration requests (0x1027).
#include <map>

#include "kivctl_commands.h"

namespace Kivctl {
namespace {
constexpr uint16_t MSG_ID_SCENE_QUERY = ZeKivService::MSG_ID_GROUP_QUERY;
using ZeKivService::MSG_ID_GROUP_CONFIG;
// 8 bytes of KitFlag, one of type and seven zeros.
constexpr size_t GROUP_CONFIG_PAYLOAD_LEN = 16;

// KitFlag, sceneId (16-bit), modemId (8-bit), one byte 0.
std::vector<uint8_t> BuildScenePayload(const KitFlag &kitFlag, uint16_t sceneId, uint8_t modemId)
{
    std::vector<uint8_t> payload(kitFlag.begin(), kitFlag.end());
    // Low byte first: scene 0x0102 is sent as 02 01.
    payload.push_back(static_cast<uint8_t>(sceneId));
    payload.push_back(static_cast<uint8_t>(sceneId >> 8));
    payload.push_back(modemId);
    payload.push_back(0);
    return payload;
}

// KitFlag, configType, seven bytes 0.
std::vector<uint8_t> BuildGroupConfigPayload(const KitFlag &kitFlag, uint8_t configType)
{
    std::vector<uint8_t> payload(kitFlag.begin(), kitFlag.end());
    payload.push_back(configType);
    // Supplies the seven zeros after the type.
    payload.resize(GROUP_CONFIG_PAYLOAD_LEN, 0);
    return payload;
}

// Setup() binds the argument texts, Check() turns them into ids and Run() sends those ids. The
// order matters: without Check() the request would carry scene 0 and modem 0.
class SceneCommand : public Command {
public:
    const char *Name() const override { return "scene"; }
    const char *Help() const override { return "a scene query (request 0x1023): SCENE MODEM"; }
    void Setup(CLI::App &sub) override
    {
        sub.add_option("SCENE", m_sceneText, "scene id, decimal or 0x-hex (16-bit)")->required()->type_name("NUMBER");
        sub.add_option("MODEM", m_modemText, "modem id, decimal or 0x-hex (8-bit)")->required()->type_name("NUMBER");
    }
    bool Check(std::string &error) override
    {
        uint64_t scene = 0;
        uint64_t modem = 0;
        // The limit makes the 16-bit cast below lossless: 70000 is refused rather than sent as
        // 4464.
        if (!ParseNumber(m_sceneText, UINT16_MAX, scene)) {
            error = "invalid SCENE (0 to 65535): " + m_sceneText;
            return false;
        }
        if (!ParseNumber(m_modemText, UINT8_MAX, modem)) {
            error = "invalid MODEM (0 to 255): " + m_modemText;
            return false;
        }
        // Stored only once both arguments have parsed, so a failed check leaves the old ids.
        m_sceneId = static_cast<uint16_t>(scene);
        m_modemId = static_cast<uint8_t>(modem);
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        // Send() supplies both the status and any error text; RunCommand treats text with an OK
        // status as a refused request.
        return ctx.session.Send(BuildRequest(MSG_ID_SCENE_QUERY, BuildScenePayload(ctx.kitFlag, m_sceneId, m_modemId)),
                                error);
    }
    // Ends at the scene result (0x1025) or its failure (0x1024).
    int RequestId() const override { return MSG_ID_SCENE_QUERY; }

private:
    // CLI11 writes into these two during the parse. MakeCommands hands the commands out through
    // unique_ptr, so their addresses hold even when the vector grows.
    std::string m_sceneText;
    std::string m_modemText;
    uint16_t m_sceneId = 0;
    uint8_t m_modemId = 0;
};

// Works in the same steps as the scene command, but its one argument is a word that Check() maps
// to the type byte.
class GroupConfigCommand : public Command {
public:
    const char *Name() const override { return "config"; }
    const char *Help() const override { return "a group configuration (request 0x1027): priority|blacklist"; }
    void Setup(CLI::App &sub) override
    {
        // Any other word already fails in the parse, before Check() is called.
        sub.add_option("TYPE", m_typeText, "priority (type 2) or blacklist (type 3)")
            ->required()
            ->check(CLI::IsMember({"priority", "blacklist"}));
    }
    bool Check(std::string &error) override
    {
        // Must list the same words as the IsMember check in Setup(): a word added only there would
        // pass the parse and then be refused here.
        static const std::map<std::string, uint8_t> types = {{"priority", 2}, {"blacklist", 3}};
        auto it = types.find(m_typeText);
        if (it == types.end()) {
            error = "TYPE is priority or blacklist: " + m_typeText;
            return false;
        }
        m_type = it->second;
        return true;
    }
    int Run(CommandContext &ctx, std::string &error) override
    {
        return ctx.session.Send(BuildRequest(MSG_ID_GROUP_CONFIG, BuildGroupConfigPayload(ctx.kitFlag, m_type)), error);
    }
    // Has to be the id that Run() sends, because RunCommand tells the session to await answers to
    // it and names it when none comes.
    int RequestId() const override { return MSG_ID_GROUP_CONFIG; }

private:
    std::string m_typeText;
    // Stays 0 until Check() has accepted the word.
    uint8_t m_type = 0;
};
} // namespace

// Run() in kivctl_main.cpp makes a subcommand of each entry, so a command added here needs a
// Name() of its own: CLI11 throws on a duplicate.
void AddSceneCommands(std::vector<std::unique_ptr<Command>> &commands)
{
    commands.push_back(std::make_unique<SceneCommand>());
    commands.push_back(std::make_unique<GroupConfigCommand>());
}

} // namespace Kivctl
