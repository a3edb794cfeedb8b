// The control channel: one JSON object per line in, one JSON object per line out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim_control.h"

#include "modem_simulator.h"

namespace KivModemSim {
namespace {
using nlohmann::json;
// Bounds the input held for one connection, 1048576 bytes, so a client that sends no line break
// cannot make it grow without end.
constexpr size_t CONTROL_LINE_MAX = 1 << 20;
constexpr size_t CONTROL_CONN_MAX = 16;

json Fail(const std::string &error)
{
    return json {{"ok", false}, {"error", error}};
}

// error is looked at only when ok is false, so callers may pass it untouched after a success.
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

// A missing field and one that is no number both give the fallback, so a mistyped value is not
// reported. The fallback is returned explicitly because v may have been changed by the failed
// conversion.
uint64_t NumArg(const json &cmd, const char *name, uint64_t fallback)
{
    uint64_t v = fallback;
    if (cmd.contains(name) && !NumberFromJson(cmd.at(name), v)) {
        return fallback;
    }
    return v;
}
using Handler = json (*)(ModemSimulator &sim, const json &cmd);

json Ping(ModemSimulator &sim, const json &)
{
    return json {{"ok", true}, {"familyId", sim.GetFamilyId()}, {"emulator", sim.GetEmulatorPath()}};
}

json Received(ModemSimulator &sim, const json &cmd)
{
    json list = json::array();
    uint64_t since = NumArg(cmd, "since", 0);
    for (const auto &m : sim.GetReceived()) {
        // since is exclusive: a client that passes the highest seq it has seen, say 5, gets
        // messages from 6 on.
        if (m.seq > since) {
            list.push_back(MessageJson(m));
        }
    }
    return json {{"ok", true}, {"messages", list}};
}

json Clear(ModemSimulator &sim, const json &)
{
    sim.ClearReceived();
    return json {{"ok", true}};
}

json Indicate(ModemSimulator &sim, const json &cmd)
{
    // "keys" wins when a command has both "keys" and "key".
    if (cmd.contains("keys")) {
        // Several keys: one indication carrying all their records.
        std::vector<uint64_t> keys;
        std::string error;
        bool ok = KeysFromJson(cmd, keys, error) &&
                  sim.SendIndicationKeys(keys, static_cast<uint32_t>(NumArg(cmd, "type", MSG_IND)),
                                         NumArg(cmd, "modemId", ~0ULL) > 0xFFFF
                                             ? -1
                                             : static_cast<int32_t>(NumArg(cmd, "modemId", 0)),
                                         error);
        return Done(error, ok);
    }
    uint64_t key = 0;
    if (!cmd.contains("key") || !NumberFromJson(cmd.at("key"), key)) {
        return Fail("needs \"key\"");
    }
    // The fallback lies above 0xFFFF, so a missing modemId ends up as -1 just like one out of
    // range: 65535 is kept, 65536 becomes -1. The "keys" branch above follows the same rule.
    uint64_t modem = NumArg(cmd, "modemId", ~0ULL);
    int32_t modemId = (modem > 0xFFFF) ? -1 : static_cast<int32_t>(modem);
    std::string error;
    bool ok = sim.SendIndication(key, static_cast<uint32_t>(NumArg(cmd, "type", MSG_IND)), modemId, error);
    return Done(error, ok);
}

json Notify(ModemSimulator &sim, const json &cmd)
{
    std::string error;
    bool ok = sim.SendNotification(static_cast<uint32_t>(NumArg(cmd, "moduleId", 0)),
                                   static_cast<uint16_t>(NumArg(cmd, "modemId", 0)),
                                   static_cast<uint16_t>(NumArg(cmd, "almId", 0)),
                                   static_cast<uint32_t>(NumArg(cmd, "result", 0)), error);
    return Done(error, ok);
}

// raw, chr and amcSend: the bytes of "hex" sent as they are.
template <bool (ModemSimulator::*SEND)(const Bytes &, std::string &)>
json SendHex(ModemSimulator &sim, const json &cmd)
{
    Bytes bytes;
    std::string error;
    if (!HexArg(cmd, bytes, error)) {
        return Fail(error);
    }
    // SEND is a template argument and not a parameter, so each instance is a plain function that
    // fits Handler and can stand in the command table.
    bool ok = (sim.*SEND)(bytes, error);
    return Done(error, ok);
}

json Fault(ModemSimulator &sim, const json &cmd)
{
    FaultSpec fault;
    std::string error;
    if (!FaultFromJson(cmd, fault, error)) {
        return Fail(error);
    }
    sim.AddFault(fault);
    return json {{"ok", true}};
}

json ClearFaults(ModemSimulator &sim, const json &)
{
    sim.ClearFaults();
    return json {{"ok", true}};
}

json Records(ModemSimulator &sim, const json &cmd)
{
    uint64_t key = 0;
    std::vector<RecordSpec> records;
    std::string error;
    // The tests run left to right: key must be read before RecordsFromJson gets it. error is still
    // empty when a field is missing, which selects the general text below.
    if (!cmd.contains("key") || !NumberFromJson(cmd.at("key"), key) || !cmd.contains("records") ||
        !RecordsFromJson(cmd.at("records"), key, sim.GetSchema(), records, error)) {
        return Fail(error.empty() ? "needs \"key\" and \"records\"" : error);
    }
    sim.SetRecords(key, records);
    return json {{"ok", true}};
}

json AmcReceived(ModemSimulator &sim, const json &)
{
    json list = json::array();
    for (const auto &b : sim.GetAmcReceived()) {
        list.push_back(ToHex(b));
    }
    return json {{"ok", true}, {"data", list}};
}

json Slice(ModemSimulator &sim, const json &)
{
    return json {{"ok", true}, {"slice", sim.SliceNow()}};
}

json Flood(ModemSimulator &sim, const json &cmd)
{
    FloodSpec flood;
    std::string error;
    // The flood starts only if the command parsed; whichever step fails fills the error that Done
    // returns.
    bool ok = FloodFromJson(cmd, flood, error) && sim.StartFlood(flood, error);
    return Done(error, ok);
}

json FloodStatusCmd(ModemSimulator &sim, const json &)
{
    FloodStatus st = sim.GetFloodStatus();
    return json {{"ok", true}, {"running", st.running}, {"sent", st.sent}, {"total", st.total}};
}

json FloodStop(ModemSimulator &sim, const json &)
{
    sim.StopFlood();
    return json {{"ok", true}};
}

// Built on the first call and constant afterwards. A new command needs a function of type Handler
// and one entry here.
const std::map<std::string, Handler> &Commands()
{
    static const std::map<std::string, Handler> commands = {
        {"ping", Ping},
        {"received", Received},
        {"clear", Clear},
        {"indicate", Indicate},
        {"flood", Flood},
        {"floodStatus", FloodStatusCmd},
        {"floodStop", FloodStop},
        {"notify", Notify},
        {"raw", SendHex<&ModemSimulator::SendRaw>},
        {"chr", SendHex<&ModemSimulator::SendChr>},
        {"amcSend", SendHex<&ModemSimulator::SendAmc>},
        {"fault", Fault},
        {"clearFaults", ClearFaults},
        {"records", Records},
        {"amcReceived", AmcReceived},
        {"slice", Slice},
    };
    return commands;
}

json RunCommand(ModemSimulator &sim, const json &cmd)
{
    // value() throws when "cmd" is there but not a string; RunControlLine turns that into an error
    // answer.
    std::string name = cmd.value("cmd", std::string());
    auto it = Commands().find(name);
    if (it == Commands().end()) {
        return Fail("unknown command \"" + name + "\"");
    }
    return it->second(sim, cmd);
}
} // namespace

std::string RunControlLine(ModemSimulator &sim, const std::string &line)
{
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
    // tests.
    json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
        return Fail("not a JSON object").dump();
    }
    try {
        // Strings in an answer may hold bytes that are not UTF-8, such as an unknown command name
        // echoed back, and dump would throw on them by default; replace puts U+FFFD there instead.
        // Indent -1 keeps the answer on one line, which the protocol needs.
        return RunCommand(sim, cmd).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception &e) {
        return Fail(e.what()).dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

SimControlServer::SimControlServer(SimEventLoop &loop, LineHandler handler)
    : m_loop(loop), m_handler(std::move(handler))
{
}

bool SimControlServer::Open(const std::string &path, std::string &error)
{
    sockaddr_un addr {};
    socklen_t len = 0;
    if (!FillUnixAddress(path, addr, len)) {
        error = "control socket path too long: " + path;
        return false;
    }
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    // Set before bind, so that Close tidies up after a failed Open too; the error return below
    // leaves m_listenFd open for it.
    m_path = path;
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(m_listenFd, 8) != 0) {
        error = "cannot listen on control socket " + path + ": " + strerror(errno);
        return false;
    }
    // On Linux, connecting needs write permission on the socket file, so this mode leaves it to
    // the owner and root.
    chmod(path.c_str(), 0600);
    m_loop.Watch(m_listenFd, [this]() { OnAccept(); });
    return true;
}

void SimControlServer::Close()
{
    // Closes the connections without Unwatch. ModemSimulator calls this only after stopping the
    // loop.
    for (const auto &conn : m_inputs) {
        close(conn.first);
    }
    m_inputs.clear();
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
    // An empty m_path means nothing was opened, so Close can run twice, or after a start that
    // failed at the lock, without removing the socket of another simulator.
    if (!m_path.empty()) {
        unlink(m_path.c_str());
        m_path.clear();
    }
}

void SimControlServer::OnAccept()
{
    // The listening socket is non-blocking, so a client that has already gone gives -1 instead of
    // a hang. That flag is not passed on: the new descriptor blocks on write.
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Accepted first and closed then, because a connection left in the queue would keep the
    // listening socket readable. With 16 open, the next client is hung up on at once.
    if (m_inputs.size() >= CONTROL_CONN_MAX) {
        close(fd);
        return;
    }
    m_inputs[fd] = std::string();
    m_loop.Watch(fd, [this, fd]() { OnReadable(fd); });
}

void SimControlServer::Drop(int fd)
{
    // Unwatched before close, since the system may give the same number to the next connection.
    m_loop.Unwatch(fd);
    m_inputs.erase(fd);
    close(fd);
}

void SimControlServer::OnReadable(int fd)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    std::string &in = m_inputs[fd];
    // The limit covers what is held plus what was just read: 1048000 and 4096 make 1052096, over
    // 1048576, so the client is dropped. A client that hangs up lands here too, and its unfinished
    // line is discarded. Drop erases the string behind in, so the function has to return.
    if (n <= 0 || in.size() + static_cast<size_t>(n) > CONTROL_LINE_MAX) {
        Drop(fd);
        return;
    }
    in.append(buf, static_cast<size_t>(n));
    size_t eol = 0;
    // One read may complete several lines or none. Two commands in one packet are answered in
    // turn, and text after the last line break stays in m_inputs for the next read.
    while ((eol = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 1);
        std::string answer = m_handler(line) + "\n";
        size_t off = 0;
        while (off < answer.size()) {
            // write may take part of the answer, so off moves on until all of it is out. While a
            // slow client is not reading, this blocks the callback.
            ssize_t w = write(fd, answer.data() + off, answer.size() - off);
            if (w <= 0) {
                break;
            }
            off += static_cast<size_t>(w);
        }
    }
}

} // namespace KivModemSim
