#include "modem_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KivModemSim {
namespace {
constexpr size_t RECEIVED_MAX = 10000;
constexpr size_t AMC_KEPT_MAX = 1000;
constexpr int SLICE_PERIOD_MS = 100;
constexpr uint64_t SLICE_TICKS_PER_SEC = 32764;
constexpr size_t DATAGRAM_MAX = 65536;
constexpr int ENOENT_REPLY = -2;
constexpr int EOPNOTSUPP_REPLY = -95;
constexpr uint32_t REPLY_FAIL_RESULT = 1;
constexpr int SEND_RETRY_MAX = 20000;
constexpr useconds_t SEND_RETRY_US = 100;

bool MakeDirs(const std::string &path)
{
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            part = path.substr(0, i);
            if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

bool FillUnixAddress(const std::string &path, sockaddr_un &addr, socklen_t &len)
{
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}
} // namespace

ModemSimulator::ModemSimulator() = default;

ModemSimulator::~ModemSimulator()
{
    Stop();
}

void ModemSimulator::Log(const char *fmt, ...) const
{
    if (!m_config.verbose) {
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    fprintf(stderr, "kiv_modem_sim: %s\n", text);
}

uint64_t ModemSimulator::SliceNow() const
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * SLICE_TICKS_PER_SEC +
           static_cast<uint64_t>(ts.tv_nsec) * SLICE_TICKS_PER_SEC / 1000000000ULL;
}

// The schema is set at start and never replaced while running.
const KivDbGen::MsgSchema *ModemSimulator::SchemaLocked() const
{
    return m_scenario.schema.get();
}

uint16_t ModemSimulator::GetFamilyId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scenario.familyId;
}

bool ModemSimulator::PrepareSysroot(const SimConfig &config, std::string &error)
{
    if (config.sysroot.empty()) {
        error = "no sysroot given";
        return false;
    }
    for (const char *dir : {"/proc", "/dev", "/run"}) {
        if (!MakeDirs(config.sysroot + dir)) {
            error = "cannot create " + config.sysroot + dir + ": " + strerror(errno);
            return false;
        }
    }
    m_emulatorPath = config.emulatorPath.empty() ? config.sysroot + "/run/kiv_genl.sock" : config.emulatorPath;
    m_controlPath = config.controlPath.empty() ? config.sysroot + "/run/kiv_modem_sim.ctl"
                    : (config.controlPath == "-") ? std::string() : config.controlPath;
    m_slicePath = config.sysroot + "/proc/getslice";
    m_amcLink = config.amc ? config.sysroot + "/dev/appvcomAMC" : std::string();
    return true;
}

bool ModemSimulator::OpenEmulatorSocket(std::string &error)
{
    sockaddr_un addr {};
    socklen_t len = 0;
    if (!FillUnixAddress(m_emulatorPath, addr, len)) {
        error = "emulator socket path too long: " + m_emulatorPath;
        return false;
    }
    m_emuFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(m_emulatorPath.c_str());
    if (m_emuFd < 0 || bind(m_emuFd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        error = "cannot bind emulator socket " + m_emulatorPath + ": " + strerror(errno);
        return false;
    }
    // Only the owner may talk to the simulated driver.
    chmod(m_emulatorPath.c_str(), 0600);
    int size = 1 << 20;
    setsockopt(m_emuFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(m_emuFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return true;
}

bool ModemSimulator::OpenControlSocket(std::string &error)
{
    if (m_controlPath.empty()) {
        return true;
    }
    sockaddr_un addr {};
    socklen_t len = 0;
    if (!FillUnixAddress(m_controlPath, addr, len)) {
        error = "control socket path too long: " + m_controlPath;
        return false;
    }
    m_ctlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(m_controlPath.c_str());
    if (m_ctlFd < 0 || bind(m_ctlFd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(m_ctlFd, 8) != 0) {
        error = "cannot listen on control socket " + m_controlPath + ": " + strerror(errno);
        return false;
    }
    chmod(m_controlPath.c_str(), 0600);
    return true;
}

bool ModemSimulator::OpenAmcPort(std::string &error)
{
    if (m_amcLink.empty()) {
        return true;
    }
    m_amcMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {0};
    if (m_amcMaster < 0 || grantpt(m_amcMaster) != 0 || unlockpt(m_amcMaster) != 0 ||
        ptsname_r(m_amcMaster, name, sizeof(name)) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    fcntl(m_amcMaster, F_SETFL, fcntl(m_amcMaster, F_GETFL) | O_NONBLOCK);
    // Held open so the port stays up while the service opens and closes it; raw bytes both ways.
    m_amcSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio {};
    if (m_amcSlave < 0 || tcgetattr(m_amcSlave, &tio) != 0) {
        error = std::string("cannot set up ") + name + ": " + strerror(errno);
        return false;
    }
    cfmakeraw(&tio);
    tcsetattr(m_amcSlave, TCSANOW, &tio);
    unlink(m_amcLink.c_str());
    if (symlink(name, m_amcLink.c_str()) != 0) {
        error = "cannot link " + m_amcLink + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ModemSimulator::Start(const SimConfig &config, std::string &error)
{
    if (m_running.load()) {
        error = "already running";
        return false;
    }
    m_config = config;
    Scenario scenario;
    bool parsed = !config.scenarioPath.empty() ? LoadScenarioFile(config.scenarioPath, scenario, error)
                  : !config.scenarioText.empty() ? ParseScenario(config.scenarioText, scenario, error)
                                                 : true;
    if (!parsed || !PrepareSysroot(config, error) || pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        !OpenEmulatorSocket(error) || !OpenControlSocket(error) || !OpenAmcPort(error)) {
        if (error.empty()) {
            error = std::string("cannot create wake pipe: ") + strerror(errno);
        }
        CloseAll();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scenario = scenario;
        m_received.clear();
        m_amcReceived.clear();
        m_timers.clear();
        m_serviceAddrLen = 0;
        m_startTime = Clock::now();
        m_nextSlice = m_startTime;
        WriteSlice();
        m_scheduleArmed = false;
    }
    m_stop.store(false);
    m_running.store(true);
    m_thread = std::thread(&ModemSimulator::Loop, this);
    Log("started, emulator socket %s, family id %u", m_emulatorPath.c_str(), m_scenario.familyId);
    return true;
}

void ModemSimulator::Stop()
{
    if (!m_running.load()) {
        return;
    }
    StopFlood();
    m_stop.store(true);
    char one = 1;
    (void)!write(m_wakePipe[1], &one, 1);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    CloseAll();
    m_running.store(false);
    Log("stopped");
}

void ModemSimulator::CloseAll()
{
    for (auto &conn : m_controls) {
        close(conn.fd);
    }
    m_controls.clear();
    for (int *fd : {&m_emuFd, &m_ctlFd, &m_amcMaster, &m_amcSlave, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    for (const std::string &path : {m_emulatorPath, m_controlPath, m_amcLink}) {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
}

void ModemSimulator::WriteSlice()
{
    // Written aside and renamed, so a reader never sees a half-written counter.
    std::string tmp = m_slicePath + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    fprintf(f, "%llx", static_cast<unsigned long long>(SliceNow()));
    fclose(f);
    rename(tmp.c_str(), m_slicePath.c_str());
}

int ModemSimulator::NextWaitMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point next = m_nextSlice;
    if (!m_timers.empty() && m_timers.begin()->first < next) {
        next = m_timers.begin()->first;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return (ms < 0) ? 0 : static_cast<int>(ms) + 1;
}

void ModemSimulator::RunDueTimers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point now = Clock::now();
    if (now >= m_nextSlice) {
        WriteSlice();
        m_nextSlice = now + std::chrono::milliseconds(SLICE_PERIOD_MS);
    }
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        std::function<void()> task = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
        task();
    }
}

void ModemSimulator::Loop()
{
    while (!m_stop.load()) {
        std::vector<pollfd> fds = {{m_wakePipe[0], POLLIN, 0}, {m_emuFd, POLLIN, 0}, {m_ctlFd, POLLIN, 0},
                                   {m_amcMaster, POLLIN, 0}};
        for (const auto &conn : m_controls) {
            fds.push_back({conn.fd, POLLIN, 0});
        }
        int ret = poll(fds.data(), fds.size(), NextWaitMs());
        if (ret < 0 && errno != EINTR) {
            Log("poll failed: %s", strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(m_wakePipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            OnEmulatorReadable();
        }
        if (fds[3].revents & POLLIN) {
            OnAmcReadable();
        }
        // Highest index first, before accepting: removals and additions keep the others' places.
        for (size_t i = fds.size() - 4; i > 0; --i) {
            if (fds[4 + i - 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                OnControlReadable(i - 1);
            }
        }
        if (fds[2].revents & POLLIN) {
            OnControlAccept();
        }
        RunDueTimers();
    }
}

void ModemSimulator::OnEmulatorReadable()
{
    std::vector<uint8_t> buf(DATAGRAM_MAX);
    while (true) {
        sockaddr_un from {};
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(m_emuFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Unsolicited messages go to whoever spoke last.
        m_serviceAddr = from;
        m_serviceAddrLen = fromLen;
        HandleDatagram(buf.data(), static_cast<size_t>(n));
    }
}

void ModemSimulator::OnAmcReadable()
{
    uint8_t buf[8192];
    ssize_t n = read(m_amcMaster, buf, sizeof(buf));
    if (n <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("AMC received %zd bytes: %s", n, ToHex(buf, static_cast<size_t>(n)).c_str());
    if (m_amcReceived.size() >= AMC_KEPT_MAX) {
        m_amcReceived.erase(m_amcReceived.begin());
    }
    m_amcReceived.emplace_back(buf, buf + n);
}

void ModemSimulator::HandleDatagram(const uint8_t *data, size_t len)
{
    ReceivedMsg msg;
    msg.seq = ++m_receivedSeq;
    msg.datagram.assign(data, data + len);
    NlRequest req;
    bool framed = ParseNlRequest(data, len, req);
    msg.nlType = framed ? req.type : 0;
    ChrHead head;
    if (framed && req.type == GENL_ID_CTRL) {
        msg.familyRequest = (req.cmd == CTRL_CMD_GETFAMILY);
        ParseFamilyName(req, msg.familyName);
    } else if (framed && req.type == m_scenario.familyId && ParseChrHead(req.body, req.bodyLen, head)) {
        msg.chr = true;
        msg.chrLen = req.bodyLen;
        msg.msgType = head.msgType;
        msg.msgSn = head.msgSn;
        msg.msgLen = head.msgLen;
    }
    Log("received %zu bytes, nlType %u, msgType %u, msgSn %u, msgLen %u: %s", len, msg.nlType, msg.msgType,
        msg.msgSn, msg.msgLen, ToHex(data, len).c_str());
    if (m_received.size() >= RECEIVED_MAX) {
        m_received.erase(m_received.begin());
    }
    m_received.push_back(msg);
    m_receivedCv.notify_all();
    if (!framed) {
        return;
    }
    if (req.type == GENL_ID_CTRL) {
        HandleFamilyRequest(req, data, len);
    } else if (msg.chr) {
        m_servicePid = req.pid;
        HandleChr(head, req.pid);
    } else {
        SendDatagramLocked(BuildErrorReply(req, data, len, ENOENT_REPLY));
    }
}

void ModemSimulator::HandleFamilyRequest(const NlRequest &req, const uint8_t *data, size_t len)
{
    std::string name;
    if (req.cmd != CTRL_CMD_GETFAMILY) {
        SendDatagramLocked(BuildErrorReply(req, data, len, EOPNOTSUPP_REPLY));
        return;
    }
    if (!ParseFamilyName(req, name) || name != "kiv_genl") {
        SendDatagramLocked(BuildErrorReply(req, data, len, ENOENT_REPLY));
        return;
    }
    m_servicePid = req.pid;
    SendDatagramLocked(BuildFamilyReply(req, name, m_scenario.familyId));
    // The schedule runs from the first family resolution: before it nobody would listen.
    if (!m_scheduleArmed) {
        m_scheduleArmed = true;
        for (const auto &item : m_scenario.schedule) {
            ScheduleItem(item, item.count);
        }
    }
}

const FaultSpec *ModemSimulator::TakeFault(FaultSpec::Match match, uint64_t key, uint32_t msgType, FaultSpec &copy)
{
    for (auto it = m_scenario.faults.begin(); it != m_scenario.faults.end(); ++it) {
        bool hit = (it->match == FaultSpec::Match::ANY || it->match == match) && (!it->hasKey || it->key == key) &&
                   (it->msgType == 0 || it->msgType == msgType);
        if (!hit) {
            continue;
        }
        copy = *it;
        if (it->times == 1) {
            m_scenario.faults.erase(it);
        } else if (it->times > 1) {
            --it->times;
        }
        return &copy;
    }
    return nullptr;
}

Bytes ModemSimulator::BuildRecordsPayload(const std::vector<RecordSpec> &records, int32_t modemId,
                                          uint64_t timeStamp) const
{
    Bytes payload;
    for (RecordSpec rec : records) {
        if (modemId >= 0) {
            rec.modemId = static_cast<uint16_t>(modemId);
        }
        Bytes one = BuildRecord(rec, timeStamp);
        payload.insert(payload.end(), one.begin(), one.end());
    }
    return payload;
}

void ModemSimulator::AnswerQuery(const ChrHead &head, uint32_t pid)
{
    if (head.payloadLen < 8) {
        Log("query msgSn %u without a ChrFlag, not answered", head.msgSn);
        return;
    }
    uint32_t moduleId = GetU32(head.payload);
    uint16_t modemId = GetU16(head.payload + 4);
    uint16_t almId = GetU16(head.payload + 6);
    uint64_t key = MsgKey(moduleId, 0, almId);
    FaultSpec copy;
    const FaultSpec *fault = TakeFault(FaultSpec::Match::QUERY, (static_cast<uint64_t>(moduleId) << 32) | almId,
                                       MSG_QUERY, copy);
    auto it = m_scenario.records.find(key);
    bool failed = (it == m_scenario.records.end() || it->second.empty()) ||
                  (fault != nullptr && fault->kind == FaultSpec::Kind::FAIL);
    if (failed) {
        Deliver({BuildChrMsg(MSG_REPLY_FAIL, head.msgSn,
                             BuildReplyPayload(moduleId, modemId, almId, pid, REPLY_FAIL_RESULT))}, fault);
        return;
    }
    std::vector<Bytes> msgs;
    msgs.push_back(BuildChrMsg(MSG_REPLY, head.msgSn,
                               BuildReplyPayload(moduleId, modemId, almId, pid, m_scenario.replyResult)));
    if (fault == nullptr || fault->kind != FaultSpec::Kind::NO_CONFIRM) {
        Bytes records = BuildRecordsPayload(it->second, modemId, SliceNow());
        msgs.push_back(BuildChrMsg(MSG_CNF, head.msgSn, records));
    }
    Deliver(std::move(msgs), fault);
    (void)pid;
}

void ModemSimulator::HandleChr(const ChrHead &head, uint32_t pid)
{
    FaultSpec copy;
    const FaultSpec *fault = nullptr;
    switch (head.msgType) {
        case MSG_QUERY:
            AnswerQuery(head, pid);
            return;
        case MSG_SET_20:
        case MSG_SET_21:
        case MSG_SET_22: {
            fault = TakeFault(FaultSpec::Match::SETTING, 0, head.msgType, copy);
            Bytes flag(8, 0);
            for (uint32_t i = 0; i < 8 && i < head.payloadLen; ++i) {
                flag[i] = head.payload[i];
            }
            bool fail = fault != nullptr && fault->kind == FaultSpec::Kind::FAIL;
            uint32_t result = fail ? REPLY_FAIL_RESULT : m_scenario.settingResult;
            Deliver({BuildChrMsg(fail ? MSG_REPLY_FAIL : MSG_REPLY, head.msgSn,
                                 BuildReplyPayload(GetU32(flag.data()), GetU16(flag.data() + 4),
                                                   GetU16(flag.data() + 6), pid, result))},
                    fault);
            return;
        }
        case MSG_SWITCH: {
            fault = TakeFault(FaultSpec::Match::SWITCH, 0, head.msgType, copy);
            bool fail = fault != nullptr && fault->kind == FaultSpec::Kind::FAIL;
            uint32_t result = fail ? REPLY_FAIL_RESULT : m_scenario.switchResult;
            // The switch answer always carries serial 0.
            Deliver({BuildChrMsg(fail ? MSG_REPLY_FAIL : MSG_REPLY, 0, BuildReplyPayload(0, 0, 0, pid, result))},
                    fault);
            return;
        }
        default:
            Log("msgType %u not answered", head.msgType);
            return;
    }
}

void ModemSimulator::Deliver(std::vector<Bytes> chrMsgs, const FaultSpec *fault)
{
    if (fault == nullptr || fault->kind == FaultSpec::Kind::FAIL || fault->kind == FaultSpec::Kind::NO_CONFIRM) {
        for (const auto &m : chrMsgs) {
            SendChrLocked(m);
        }
        return;
    }
    switch (fault->kind) {
        case FaultSpec::Kind::DROP:
            Log("answer dropped by fault");
            return;
        case FaultSpec::Kind::GARBAGE:
            SendDatagramLocked(fault->garbage);
            return;
        case FaultSpec::Kind::DELAY: {
            auto when = Clock::now() + std::chrono::milliseconds(fault->delayMs);
            m_timers.emplace(when, [this, chrMsgs]() {
                for (const auto &m : chrMsgs) {
                    SendChrLocked(m);
                }
            });
            return;
        }
        default:
            return;
    }
}

void ModemSimulator::SendDatagramLocked(const Bytes &datagram)
{
    if (m_serviceAddrLen == 0) {
        Log("no service to send %zu bytes to", datagram.size());
        return;
    }
    // A Unix datagram receiver queues only a few datagrams (net.unix.max_dgram_qlen): while the
    // service's queue is full, wait for its reader instead of losing segments.
    ssize_t n = -1;
    for (int tries = 0; tries < SEND_RETRY_MAX; ++tries) {
        n = sendto(m_emuFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&m_serviceAddr),
                   m_serviceAddrLen);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) {
            break;
        }
        usleep(SEND_RETRY_US);
    }
    if (n < 0) {
        Log("send of %zu bytes failed: %s", datagram.size(), strerror(errno));
        return;
    }
    Log("sent %zd of %zu bytes: %s", n, datagram.size(), ToHex(datagram).c_str());
}

void ModemSimulator::SendChrLocked(const Bytes &chrMsg)
{
    for (const auto &msg : BuildKernelMessages(chrMsg, m_scenario.familyId, m_servicePid, m_scenario.segmentSize)) {
        SendDatagramLocked(msg);
    }
}

void ModemSimulator::ScheduleItem(const ScheduleSpec &item, uint32_t remaining)
{
    auto when = Clock::now() + std::chrono::milliseconds(item.atMs);
    m_timers.emplace(when, [this, item, remaining]() {
        RunScheduleItem(item);
        bool again = item.everyMs > 0 && (remaining == 0 || remaining > 1);
        if (again) {
            ScheduleSpec next = item;
            next.atMs = item.everyMs;
            ScheduleItem(next, (remaining == 0) ? 0 : remaining - 1);
        }
    });
}

void ModemSimulator::RunScheduleItem(const ScheduleSpec &item)
{
    switch (item.action) {
        case ScheduleSpec::Action::INDICATION: {
            auto it = m_scenario.records.find(item.key);
            if (it == m_scenario.records.end()) {
                Log("no records for indication key 0x%llx", static_cast<unsigned long long>(item.key));
                return;
            }
            SendChrLocked(BuildChrMsg(item.msgType, 0, BuildRecordsPayload(it->second, item.modemId, SliceNow())));
            return;
        }
        case ScheduleSpec::Action::NOTIFICATION:
            SendChrLocked(BuildChrMsg(MSG_NOTIFY, 0,
                                      BuildReplyPayload(item.moduleId, static_cast<uint16_t>(item.modemId < 0 ? 0 : item.modemId),
                                                        item.almId, m_servicePid, item.result)));
            return;
        case ScheduleSpec::Action::RAW:
            SendDatagramLocked(item.raw);
            return;
    }
}

std::vector<ReceivedMsg> ModemSimulator::GetReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void ModemSimulator::ClearReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

bool ModemSimulator::WaitForReceived(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_receivedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&]() { return m_received.size() >= count; });
}

bool ModemSimulator::SendIndication(uint64_t key, uint32_t msgType, int32_t modemId, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_scenario.records.find(key);
    if (it == m_scenario.records.end() || it->second.empty()) {
        error = "no records for this key";
        return false;
    }
    if (m_serviceAddrLen == 0) {
        error = "no service connected";
        return false;
    }
    SendChrLocked(BuildChrMsg(msgType, 0, BuildRecordsPayload(it->second, modemId, SliceNow())));
    return true;
}

bool ModemSimulator::SendNotification(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t result,
                                      std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_serviceAddrLen == 0) {
        error = "no service connected";
        return false;
    }
    SendChrLocked(BuildChrMsg(MSG_NOTIFY, 0, BuildReplyPayload(moduleId, modemId, almId, m_servicePid, result)));
    return true;
}

bool ModemSimulator::SendRaw(const Bytes &datagram, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_serviceAddrLen == 0) {
        error = "no service connected";
        return false;
    }
    SendDatagramLocked(datagram);
    return true;
}

bool ModemSimulator::SendChr(const Bytes &chrMsg, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_serviceAddrLen == 0 || chrMsg.size() < SEG_HEAD_LEN) {
        error = (m_serviceAddrLen == 0) ? "no service connected" : "a CHR message has at least 12 bytes";
        return false;
    }
    SendChrLocked(chrMsg);
    return true;
}

void ModemSimulator::AddFault(const FaultSpec &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.faults.push_back(fault);
}

void ModemSimulator::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.faults.clear();
}

void ModemSimulator::SetRecords(uint64_t key, const std::vector<RecordSpec> &records)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.records[key] = records;
}

void ModemSimulator::SetSegmentSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.segmentSize = size;
}

std::vector<Bytes> ModemSimulator::GetAmcReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_amcReceived;
}

bool ModemSimulator::SendAmc(const Bytes &data, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_amcMaster < 0) {
        error = "AMC port not served";
        return false;
    }
    ssize_t n = write(m_amcMaster, data.data(), data.size());
    if (n != static_cast<ssize_t>(data.size())) {
        error = std::string("AMC write failed: ") + strerror(errno);
        return false;
    }
    return true;
}

} // namespace KivModemSim
