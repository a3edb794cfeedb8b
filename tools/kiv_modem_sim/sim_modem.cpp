// The modem's behaviour: what it answers, when, and the faults that change it.
#include "sim_modem.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace KivModemSim {
namespace {
constexpr size_t RECEIVED_MAX = 10000;
constexpr size_t LOGGED_BYTES_MAX = 512;
constexpr size_t AMC_KEPT_MAX = 1000;
constexpr uint64_t SLICE_TICKS_PER_SEC = 32764;
constexpr int ENOENT_REPLY = -2;
constexpr int EOPNOTSUPP_REPLY = -95;
constexpr uint32_t REPLY_FAIL_RESULT = 1;
} // namespace

// Scales seconds and nanoseconds apart, so the products stay far below 64 bits and the fraction is
// kept: 2.5 s gives 65528 + 16382 = 81910 ticks.
uint64_t SliceNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * SLICE_TICKS_PER_SEC +
           static_cast<uint64_t>(ts.tv_nsec) * SLICE_TICKS_PER_SEC / 1000000000ULL;
}

SimModem::SimModem(SimKernelSocket &kernel, SimEventLoop &loop) : m_kernel(kernel), m_loop(loop)
{
}

// Text over 1023 characters is cut. Callers may hold m_mutex, so the log function must not call
// back into methods that lock it.
void SimModem::Log(const char *fmt, ...) const
{
    if (m_log == nullptr) {
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    m_log(text);
}

// Replaces the scenario with its faults, records and segment size, and forgets the service, so the
// next family request arms the schedule anew. m_receivedSeq runs on, which keeps the numbers of
// messages distinct across resets.
void SimModem::Reset(const Scenario &scenario)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario = scenario;
    m_received.clear();
    m_amcReceived.clear();
    m_servicePid = 0;
    m_scheduleArmed = false;
}

// The schema is set at start and never replaced while running.
const KivDbGen::MsgSchema *SimModem::GetSchema() const
{
    return m_scenario.schema.get();
}

// Parses, records and then answers, all under m_mutex. A thread in WaitForReceived needs that lock
// to return, so by then an undelayed answer has already been handed to the socket.
void SimModem::OnDatagram(const Bytes &datagram)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t *data = datagram.data();
    size_t len = datagram.size();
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
    if (m_log != nullptr) {
        // A log line holds less than 1 KiB: more hex than that would be cut anyway.
        Log("received %zu bytes, nlType %u, msgType %u, msgSn %u, msgLen %u: %s", len, msg.nlType, msg.msgType,
            msg.msgSn, msg.msgLen, ToHex(data, std::min(len, LOGGED_BYTES_MAX)).c_str());
    }
    if (m_received.size() >= RECEIVED_MAX) {
        m_received.pop_front();
    }
    m_received.push_back(msg);
    m_receivedCv.notify_all();
    // What does not parse as a netlink request is still recorded, but there is no header to
    // answer.
    if (!framed) {
        return;
    }
    if (req.type == GENL_ID_CTRL) {
        HandleFamilyRequest(req, data, len);
    } else if (msg.chr) {
        // CHR messages sent from now on go to this pid, indications included.
        m_servicePid = req.pid;
        HandleChr(head, req.pid);
    } else {
        SendDatagramLocked(BuildErrorReply(req, data, len, ENOENT_REPLY));
    }
}

// Answers a lookup of the one known family with its ID and remembers who asked; other commands get
// EOPNOTSUPP, other names ENOENT.
void SimModem::HandleFamilyRequest(const NlRequest &req, const uint8_t *data, size_t len)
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
        // Set once per Reset, so a service that resolves the family again does not start a second
        // run of the schedule.
        m_scheduleArmed = true;
        for (const auto &item : m_scenario.schedule) {
            ScheduleItem(item, item.count);
        }
    }
}

// The first fitting fault in list order wins and is used up by one: times 3 counts down to 2 and 1
// and is then erased, while times 0 stays for good. The result is null or points to copy, so copy
// must live as long as the caller uses it.
const FaultSpec *SimModem::TakeFault(FaultSpec::Match match, uint64_t key, uint32_t msgType, FaultSpec &copy)
{
    for (auto it = m_scenario.faults.begin(); it != m_scenario.faults.end(); ++it) {
        // A fault without a key fits all keys, and msgType 0 all types; settings and switches look
        // up with key 0.
        bool hit = (it->match == FaultSpec::Match::ANY || it->match == match) && (!it->hasKey || it->key == key) &&
                   (it->msgType == 0 || it->msgType == msgType);
        if (!hit) {
            continue;
        }
        // Copied first, since erase destroys the element.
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

// Puts the records one after another with one shared time stamp. A modemId from 0 up replaces that
// of each record, in a copy; a negative one leaves it.
Bytes SimModem::BuildRecordsPayload(const std::vector<RecordSpec> &records, int32_t modemId,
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

// A query gets a reply and then a confirmation with the records, both under its serial number.
// Without records for the key, or with a FAIL fault, a single failure reply goes out instead.
void SimModem::AnswerQuery(const ChrHead &head, uint32_t pid)
{
    // The flag is 4 bytes of moduleId, 2 of modemId and 2 of almId; shorter payloads cannot be
    // read.
    if (head.payloadLen < 8) {
        Log("query msgSn %u without a ChrFlag, not answered", head.msgSn);
        return;
    }
    uint32_t moduleId = GetU32(head.payload);
    uint16_t modemId = GetU16(head.payload + 4);
    uint16_t almId = GetU16(head.payload + 6);
    uint64_t key = MsgKey(moduleId, 0, almId);
    FaultSpec copy;
    // The fault key has moduleId in the upper 32 bits and almId in the lower: 5 and 7 give
    // 0x500000007.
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

void SimModem::HandleChr(const ChrHead &head, uint32_t pid)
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
            // The answer repeats the IDs from the first 8 payload bytes; a shorter payload is
            // filled up with zeros, so 4 bytes give a moduleId with modemId 0 and almId 0.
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

// FAIL and NO_CONFIRM have already shaped the messages when they were built, so here they are sent
// like answers without a fault.
void SimModem::Deliver(std::vector<Bytes> chrMsgs, const FaultSpec *fault)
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
            auto when = SimEventLoop::Clock::now() + std::chrono::milliseconds(fault->delayMs);
            // The timer holds copies of the messages and takes the lock itself, as it runs after
            // the caller has let go of it. Pid, family ID and segment size are those at sending
            // time.
            m_loop.AddTimer(when, [this, chrMsgs]() {
                std::lock_guard<std::mutex> lock(m_mutex);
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

// The caller holds m_mutex. A failed send is logged and not reported back, so the commands check
// HasPeer first.
void SimModem::SendDatagramLocked(const Bytes &datagram)
{
    std::string error;
    if (!m_kernel.Send(datagram, error)) {
        Log("%s", error.c_str());
        return;
    }
    if (m_log != nullptr) {
        Log("sent %zu bytes: %s", datagram.size(), ToHex(datagram).c_str());
    }
}

void SimModem::SendChrLocked(const Bytes &chrMsg)
{
    for (const auto &msg : BuildKernelMessages(chrMsg, m_scenario.familyId, m_servicePid, m_scenario.segmentSize)) {
        SendDatagramLocked(msg);
    }
}

// Arms one timer, which runs the item and arms the next. With atMs 1000, everyMs 500 and count 3
// the runs come at about 1000, 1500 and 2000 ms; count 0 goes on without end if everyMs is set.
// Both callers hold m_mutex.
void SimModem::ScheduleItem(const ScheduleSpec &item, uint32_t remaining)
{
    auto when = SimEventLoop::Clock::now() + std::chrono::milliseconds(item.atMs);
    m_loop.AddTimer(when, [this, item, remaining]() {
        std::lock_guard<std::mutex> lock(m_mutex);
        RunScheduleItem(item);
        bool again = item.everyMs > 0 && (remaining == 0 || remaining > 1);
        if (again) {
            ScheduleSpec next = item;
            next.atMs = item.everyMs;
            ScheduleItem(next, (remaining == 0) ? 0 : remaining - 1);
        }
    });
}

// Looks records up at the time of the run, so a SetRecords after arming takes effect; the caller
// holds m_mutex.
void SimModem::RunScheduleItem(const ScheduleSpec &item)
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
            // A notification has no records to take a modemId from, so a negative one becomes 0.
            SendChrLocked(BuildChrMsg(MSG_NOTIFY, 0,
                                      BuildReplyPayload(item.moduleId, static_cast<uint16_t>(item.modemId < 0 ? 0 : item.modemId),
                                                        item.almId, m_servicePid, item.result)));
            return;
        case ScheduleSpec::Action::RAW:
            SendDatagramLocked(item.raw);
            return;
    }
}

std::vector<ReceivedMsg> SimModem::GetReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<ReceivedMsg>(m_received.begin(), m_received.end());
}

void SimModem::ClearReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

// Counts what is kept, not what is new: messages already there satisfy it at once, so clear them
// first to wait for fresh ones. Since the list stops at 10000, a higher count runs into the
// timeout.
bool SimModem::WaitForReceived(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_receivedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&]() { return m_received.size() >= count; });
}

bool SimModem::SendIndication(uint64_t key, uint32_t msgType, int32_t modemId, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_scenario.records.find(key);
    if (it == m_scenario.records.end() || it->second.empty()) {
        error = "no records for this key";
        return false;
    }
    if (!m_kernel.HasPeer()) {
        error = "no service connected";
        return false;
    }
    SendChrLocked(BuildChrMsg(msgType, 0, BuildRecordsPayload(it->second, modemId, SliceNow())));
    return true;
}

bool SimModem::SendNotification(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t result,
                                      std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_kernel.HasPeer()) {
        error = "no service connected";
        return false;
    }
    SendChrLocked(BuildChrMsg(MSG_NOTIFY, 0, BuildReplyPayload(moduleId, modemId, almId, m_servicePid, result)));
    return true;
}

// Sends the bytes as they are, without passing them through BuildKernelMessages.
bool SimModem::SendRaw(const Bytes &datagram, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_kernel.HasPeer()) {
        error = "no service connected";
        return false;
    }
    SendDatagramLocked(datagram);
    return true;
}

bool SimModem::SendChr(const Bytes &chrMsg, std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool peer = m_kernel.HasPeer();
    if (!peer || chrMsg.size() < SEG_HEAD_LEN) {
        error = !peer ? "no service connected" : "a CHR message has at least 12 bytes";
        return false;
    }
    SendChrLocked(chrMsg);
    return true;
}

// Goes to the end of the list, so earlier faults that fit the same message are used first.
void SimModem::AddFault(const FaultSpec &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.faults.push_back(fault);
}

void SimModem::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.faults.clear();
}

// Replaces the whole list of the key; an empty one makes queries fail and ends a flood that
// reaches the key.
void SimModem::SetRecords(uint64_t key, const std::vector<RecordSpec> &records)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.records[key] = records;
}

// Applies to messages sent from now on, delayed ones included.
void SimModem::SetSegmentSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.segmentSize = size;
}

std::vector<Bytes> SimModem::GetAmcReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_amcReceived;
}

// Keeps at most 1000 chunks, dropping the oldest; Reset clears them.
Bytes SimModem::OnAmcData(const Bytes &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_log != nullptr) {
        Log("AMC received %zu bytes: %s", data.size(), ToHex(data).c_str());
    }
    if (m_amcReceived.size() >= AMC_KEPT_MAX) {
        m_amcReceived.erase(m_amcReceived.begin());
    }
    m_amcReceived.push_back(data);
    return AmcAnswer(m_scenario.amc, data.data(), data.size());
}

uint16_t SimModem::GetFamilyId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scenario.familyId;
}

} // namespace KivModemSim
