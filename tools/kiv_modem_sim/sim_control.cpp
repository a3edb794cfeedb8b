// The control channel: one JSON object per line in, one JSON object per line out.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "modem_simulator.h"

namespace KivModemSim {
namespace {
using nlohmann::json;
constexpr size_t CONTROL_LINE_MAX = 1 << 20;
constexpr size_t CONTROL_CONN_MAX = 16;

json Fail(const std::string &error)
{
    return json {{"ok", false}, {"error", error}};
}

json Done(const std::string &error, bool ok)
{
    return ok ? json {{"ok", true}} : Fail(error);
}

json MessageJson(const ReceivedMsg &m)
{
    json j {{"seq", m.seq}, {"len", m.datagram.size()}, {"nlType", m.nlType}};
    if (m.familyRequest) {
        j["familyRequest"] = true;
        j["family"] = m.familyName;
    }
    if (m.chr) {
        j["chrLen"] = m.chrLen;
        j["msgType"] = m.msgType;
        j["msgSn"] = m.msgSn;
        j["msgLen"] = m.msgLen;
    }
    j["hex"] = ToHex(m.datagram);
    return j;
}

bool HexArg(const json &cmd, Bytes &out, std::string &error)
{
    if (!cmd.contains("hex") || !cmd.at("hex").is_string() || !FromHex(cmd.at("hex").get<std::string>(), out)) {
        error = "needs \"hex\"";
        return false;
    }
    return true;
}

uint64_t NumArg(const json &cmd, const char *name, uint64_t fallback)
{
    uint64_t v = fallback;
    if (cmd.contains(name) && !NumberFromJson(cmd.at(name), v)) {
        return fallback;
    }
    return v;
}
} // namespace

json ModemSimulator::ControlCommand(const json &cmd)
{
    std::string name = cmd.value("cmd", std::string());
    std::string error;
    Bytes bytes;
    if (name == "ping") {
        return json {{"ok", true}, {"familyId", GetFamilyId()}, {"emulator", m_emulatorPath}};
    }
    if (name == "received") {
        json list = json::array();
        uint64_t since = NumArg(cmd, "since", 0);
        for (const auto &m : GetReceived()) {
            if (m.seq > since) {
                list.push_back(MessageJson(m));
            }
        }
        return json {{"ok", true}, {"messages", list}};
    }
    if (name == "clear") {
        ClearReceived();
        return json {{"ok", true}};
    }
    if (name == "indicate") {
        uint64_t key = 0;
        if (!cmd.contains("key") || !NumberFromJson(cmd.at("key"), key)) {
            return Fail("needs \"key\"");
        }
        uint64_t modem = NumArg(cmd, "modemId", ~0ULL);
        int32_t modemId = (modem > 0xFFFF) ? -1 : static_cast<int32_t>(modem);
        bool ok = SendIndication(key, static_cast<uint32_t>(NumArg(cmd, "type", MSG_IND)), modemId, error);
        return Done(error, ok);
    }
    if (name == "notify") {
        bool ok = SendNotification(static_cast<uint32_t>(NumArg(cmd, "moduleId", 0)),
                                   static_cast<uint16_t>(NumArg(cmd, "modemId", 0)),
                                   static_cast<uint16_t>(NumArg(cmd, "almId", 0)),
                                   static_cast<uint32_t>(NumArg(cmd, "result", 0)), error);
        return Done(error, ok);
    }
    if (name == "raw" || name == "chr" || name == "amcSend") {
        if (!HexArg(cmd, bytes, error)) {
            return Fail(error);
        }
        bool ok = (name == "raw") ? SendRaw(bytes, error) : (name == "chr") ? SendChr(bytes, error)
                                                                              : SendAmc(bytes, error);
        return Done(error, ok);
    }
    if (name == "fault") {
        FaultSpec fault;
        if (!FaultFromJson(cmd, fault, error)) {
            return Fail(error);
        }
        AddFault(fault);
        return json {{"ok", true}};
    }
    if (name == "clearFaults") {
        ClearFaults();
        return json {{"ok", true}};
    }
    if (name == "records") {
        uint64_t key = 0;
        std::vector<RecordSpec> records;
        if (!cmd.contains("key") || !NumberFromJson(cmd.at("key"), key) || !cmd.contains("records") ||
            !RecordsFromJson(cmd.at("records"), key, SchemaLocked(), records, error)) {
            return Fail(error.empty() ? "needs \"key\" and \"records\"" : error);
        }
        SetRecords(key, records);
        return json {{"ok", true}};
    }
    if (name == "amcReceived") {
        json list = json::array();
        for (const auto &b : GetAmcReceived()) {
            list.push_back(ToHex(b));
        }
        return json {{"ok", true}, {"data", list}};
    }
    if (name == "slice") {
        return json {{"ok", true}, {"slice", SliceNow()}};
    }
    return Fail("unknown command \"" + name + "\"");
}

std::string ModemSimulator::HandleControl(const std::string &line)
{
    json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
        return Fail("not a JSON object").dump();
    }
    try {
        return ControlCommand(cmd).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception &e) {
        return Fail(e.what()).dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

void ModemSimulator::OnControlAccept()
{
    int fd = accept4(m_ctlFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (m_controls.size() >= CONTROL_CONN_MAX) {
        close(fd);
        return;
    }
    m_controls.push_back({fd, std::string()});
}

void ModemSimulator::OnControlReadable(size_t index)
{
    char buf[4096];
    ssize_t n = read(m_controls[index].fd, buf, sizeof(buf));
    if (n <= 0 || m_controls[index].in.size() + static_cast<size_t>(n) > CONTROL_LINE_MAX) {
        close(m_controls[index].fd);
        m_controls.erase(m_controls.begin() + static_cast<long>(index));
        return;
    }
    std::string &in = m_controls[index].in;
    in.append(buf, static_cast<size_t>(n));
    size_t eol = 0;
    while ((eol = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 1);
        std::string answer = HandleControl(line) + "\n";
        size_t off = 0;
        while (off < answer.size()) {
            ssize_t w = write(m_controls[index].fd, answer.data() + off, answer.size() - off);
            if (w <= 0) {
                break;
            }
            off += static_cast<size_t>(w);
        }
    }
}

} // namespace KivModemSim
