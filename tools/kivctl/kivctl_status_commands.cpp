// status and capture: kiv_host's admin socket, beside the service socket; no client session.
#include <nlohmann/json.hpp>

#include "host/kiv_admin_protocol.h"
#include "kivctl_commands.h"

namespace Kivctl {
namespace {
using nlohmann::json;

// Gives "?" for a missing key or a value that is not a number, so an incomplete reply still
// prints. Numbers keep their JSON form: 12 prints as 12.
std::string Num(const json &value, const char *key)
{
    // The conditional yields a temporary json, whose life the const reference extends to the end
    // of the function.
    const json &v = value.contains(key) ? value.at(key) : json();
    return v.is_number() ? v.dump() : "?";
}

// A missing key or a non-boolean counts as false, so the text cannot tell "absent" from "false".
bool Flag(const json &value, const char *key)
{
    return value.contains(key) && value.at(key).is_boolean() && value.at(key).get<bool>();
}

std::string Str(const json &value, const char *key)
{
    return (value.contains(key) && value.at(key).is_string()) ? value.at(key).get<std::string>() : "?";
}

std::string Hex(const json &value, const char *key)
{
    // The JSON parser stores non-negative integers as unsigned, so negative numbers and fractions
    // end as "?".
    if (!value.contains(key) || !value.at(key).is_number_unsigned()) {
        return "?";
    }
    // Large enough for a 32-bit value: "0x", eight digits and the terminator take 11 characters.
    // 255 prints as 0xff.
    char text[16];
    snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value.at(key).get<uint64_t>()));
    return text;
}

std::vector<std::string> ChannelLines(const json &ch)
{
    // The empty-object default lets a reply without this part print "?" and "not confirmed".
    std::string switchText = "CHR switch " + Str(ch.value("chr_switch", json::object()), "wanted") +
                             (Flag(ch.value("chr_switch", json::object()), "confirmed") ? " (confirmed)" : " (not confirmed)");
    std::string head = Flag(ch, "family_resolved") ? "family id " + Num(ch, "family_id") : "family id not resolved";
    std::string errors;
    // Kept in a named variable because items() refers to the object it walks; a temporary would be
    // gone before the loop body ran.
    json errorCounts = ch.value("errors", json::object());
    for (const auto &e : errorCounts.items()) {
        // Zero counters are left out: {"a": 0, "b": 3} becomes "b 3", and all zeros become "none"
        // below.
        if (e.value().is_number() && e.value().get<uint64_t>() != 0) {
            errors += (errors.empty() ? "" : ", ") + e.key() + " " + e.value().dump();
        }
    }
    return {"modem channel: " + std::string(Flag(ch, "connected") ? "connected" : "not connected") + ", " + head +
                ", " + switchText,
            "  datagrams in " + Num(ch, "datagrams_in") + " (" + Num(ch, "bytes_in") + " bytes), out " +
                Num(ch, "datagrams_out") + " (" + Num(ch, "bytes_out") + " bytes)",
            "  errors: " + (errors.empty() ? std::string("none") : errors)};
}

std::vector<std::string> StatusLines(const json &s)
{
    // Each section is fetched with an empty default, so a section absent from the reply shows
    // placeholders while the others still print.
    std::vector<std::string> lines {"uptime: " + Num(s, "uptime_s") + " s (pid " + Num(s, "pid") + ")"};
    for (const std::string &l : ChannelLines(s.value("modem_channel", json::object()))) {
        lines.push_back(l);
    }
    json cfg = s.value("configuration", json::object());
    lines.push_back("configuration: " + Str(cfg, "path") + " (" + (Flag(cfg, "loaded") ? "loaded" : "not loaded") +
                    ", " + Num(cfg, "scenes") + " scenes)");
    json db = s.value("database", json::object());
    lines.push_back("database: " + Str(db, "path") + " (" + (Flag(db, "present") ? "present" : "missing") + ", " +
                    (Flag(db, "loaded") ? "open" : "not opened yet") + ")");
    json clients = s.value("clients", json::array());
    lines.push_back("clients: " + std::to_string(clients.size()));
    for (const json &c : clients) {
        lines.push_back("  id " + Num(c, "id") + "  mask " + Hex(c, "mask") + "  format " + Num(c, "format") +
                        "  pid " + Num(c, "pid"));
    }
    json caches = s.value("caches", json::object());
    std::string cacheLine = "caches:";
    // A fixed list keeps the order of the caches stable; one that is absent shows as " single
    // ?/?".
    for (const char *name : {"single", "group", "indication"}) {
        json c = caches.value(name, json::object());
        cacheLine += std::string(" ") + name + " " + Num(c, "count") + "/" + Num(c, "limit");
    }
    lines.push_back(cacheLine);
    json ring = s.value("ring", json::object());
    lines.push_back("ring: " + Num(ring, "used") + " of " + Num(ring, "size") + " bytes used, " +
                    Num(ring, "packets") + " packets");
    std::string threads = "threads:";
    json threadStates = s.value("threads", json::object());
    for (const auto &t : threadStates.items()) {
        // Each entry ends in a comma and the last one is cut off below: {"a": true, "b": false}
        // becomes "threads: a up, b down". With no entries the text ends in a colon and stays
        // whole.
        threads += " " + t.key() + (t.value().is_boolean() && t.value().get<bool>() ? " up" : " down") + ",";
    }
    lines.push_back(threads.back() == ',' ? threads.substr(0, threads.size() - 1) : threads);
    json cap = s.value("capture", json::object());
    lines.push_back(Flag(cap, "enabled") ? "capture: " + Str(cap, "file") + ", " + (Flag(cap, "active") ? "on" : "off") +
                                               ", " + Num(cap, "records") + " records"
                                         : "capture: not enabled");
    json degraded = s.value("degraded", json::array());
    if (degraded.empty()) {
        lines.push_back("degraded: nothing");
    }
    for (const json &reason : degraded) {
        // A string is printed without its JSON quotes; another type is shown as JSON text.
        lines.push_back("degraded: " + (reason.is_string() ? reason.get<std::string>() : reason.dump()));
    }
    return lines;
}

// One admin request; the reply parsed, or an exit status with error set.
int AskHost(const std::string &serviceSocket, const std::string &request, json &reply, std::string &raw,
            std::string &error)
{
    // The admin socket's path is derived from the service socket's, so callers pass the service
    // path here.
    std::string path = KivAdmin::AdminSocketPath(serviceSocket);
    if (!KivAdmin::Request(path, request, raw, error)) {
        return EXIT_UNREACHABLE;
    }
    // The false argument turns parse exceptions off; bad input comes back as a discarded value,
    // which the next test catches together with arrays and plain values.
    reply = json::parse(raw, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        error = "kiv_host on " + path + " answered no JSON object";
        return EXIT_UNREACHABLE;
    }
    // An "error" key marks a failed request whatever else the object holds. The exact text
    // "permission denied" selects EXIT_REFUSED, so that wording is part of the contract with the
    // host; other errors give EXIT_BAD_ARGS.
    if (reply.contains("error")) {
        error = "kiv_host: " + Str(reply, "error");
        return Str(reply, "error") == "permission denied" ? EXIT_REFUSED : EXIT_BAD_ARGS;
    }
    return EXIT_OK;
}

// status [--json]: what kiv_host serves and what is degraded.
class StatusCommand : public Command {
public:
    const char *Name() const override { return "status"; }
    const char *Help() const override
    {
        return "the service's status from kiv_host's admin socket (<socket>.admin.sock); --json for JSON";
    }
    void Setup(CLI::App &sub) override { sub.add_flag("--json", m_json, "print the status as one JSON object"); }
    bool UsesAdminSocket() const override { return true; }
    int Run(CommandContext &, std::string &) override { return EXIT_BAD_ARGS; } // no session
    int RunAdmin(const std::string &serviceSocket, CommandContext::Output out, std::string &error) override
    {
        json reply;
        std::string raw;
        int status = AskHost(serviceSocket, "status", reply, raw, error);
        if (status != EXIT_OK) {
            return status;
        }
        if (m_json) {
            // -1 keeps the object on one line, and false leaves non-ASCII characters unescaped.
            // The replace handler substitutes invalid UTF-8, where the default handler would
            // throw.
            out(reply.dump(-1, ' ', false, json::error_handler_t::replace));
            return EXIT_OK;
        }
        for (const std::string &line : StatusLines(reply)) {
            out(line);
        }
        return EXIT_OK;
    }

private:
    bool m_json = false;
};

// capture on|off: pauses or resumes kiv_host --capture.
class CaptureCommand : public Command {
public:
    const char *Name() const override { return "capture"; }
    const char *Help() const override { return "pause (off) or resume (on) the capture of kiv_host --capture"; }
    void Setup(CLI::App &sub) override
    {
        // The check limits m_state to two words, so RunAdmin can put it into the request text as
        // it is.
        sub.add_option("STATE", m_state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    }
    bool UsesAdminSocket() const override { return true; }
    int Run(CommandContext &, std::string &) override { return EXIT_BAD_ARGS; } // no session
    int RunAdmin(const std::string &serviceSocket, CommandContext::Output out, std::string &error) override
    {
        json reply;
        std::string raw;
        int status = AskHost(serviceSocket, "capture " + m_state, reply, raw, error);
        if (status == EXIT_OK) {
            // Prints the state from the host's reply rather than the requested one, so the user
            // sees what took effect.
            out("capture " + Str(reply, "capture") + ": " + Str(reply, "file") + ", " + Num(reply, "records") +
                " records");
        }
        return status;
    }

private:
    std::string m_state;
};
} // namespace

// Both commands added here talk to the admin socket through RunAdmin; their Run is a stub that
// returns EXIT_BAD_ARGS.
void AddStatusCommands(std::vector<std::unique_ptr<Command>> &commands)
{
    commands.push_back(std::make_unique<StatusCommand>());
    commands.push_back(std::make_unique<CaptureCommand>());
}

} // namespace Kivctl
