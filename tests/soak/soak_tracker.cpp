/*
 * Keeps a locked ledger of requests and of the answers delivered for them, and turns it into a
 * list of broken rules. AddRequest has to run before an answer can arrive, because OnMessage finds
 * the request by its KitFlag and reports an answer it cannot match. OnMessage, MarkRefused and
 * StopExpectingFinals wake WaitAllFinal, which asks PendingLocked how many requests are still
 * open. Violations runs Judge over the requests and adds the problems collected on the way. The
 * public methods take m_mutex; the private ones take no lock and rely on the caller holding it.
 */
#include "soak_tracker.h"

#include <chrono>
#include <cstdio>

#include "v1_0/kiv_client_msg.h"

namespace KivSoak {
namespace {
using namespace ZeKivService;

constexpr size_t MSG_ID_OFFSET = 4;
constexpr size_t RESULT_OFFSET = ZE_MSG_HEAD_LEN + ZE_KIT_FLAG_LEN;

// Ids the service sends only in answer to one client's request.
bool IsAnswerId(uint32_t msgId)
{
    switch (msgId) {
        case MSG_ID_VERSION:
        case MSG_ID_RESULT:
        case MSG_ID_CNF_DATA:
        case MSG_ID_SETTING_CNF:
        case MSG_ID_SETTING_PRIORITY_CNF:
        case MSG_ID_SETTING_EX_CNF:
        case MSG_ID_SWITCH_CNF:
        case MSG_ID_GROUP_QUERY_CNF:
        case MSG_ID_GROUP_RES_CNF:
        case MSG_ID_GROUP_CONFIG_CNF:
        case MSG_ID_UNKNOWN_CNF:
            return true;
        default:
            return false;
    }
}

// The result is printed only for a result message, since other answers leave it at 0. Even 8 hex
// digits, the slash and 10 decimal digits fit the 32 bytes.
std::string Describe(const Answer &answer)
{
    char text[32];
    if (answer.msgId == MSG_ID_RESULT) {
        (void)snprintf(text, sizeof(text), "0x%04x/%u", answer.msgId, answer.result);
    } else {
        (void)snprintf(text, sizeof(text), "0x%04x", answer.msgId);
    }
    return text;
}

std::string DescribeAll(const std::vector<Answer> &answers)
{
    std::string out = "[";
    for (size_t i = 0; i < answers.size(); ++i) {
        // Two answers read as [0x1004/0 0x1005], none as [].
        out += (i == 0 ? "" : " ") + Describe(answers[i]);
    }
    return out + "]";
}

// Kinds left out here are owed nothing: Judge reports any answer to them unless they were refused,
// and PendingLocked skips them.
bool ExpectsFinal(ReqKind kind)
{
    return kind == ReqKind::VERSION || kind == ReqKind::QUERY || kind == ReqKind::SETTING;
}
} // namespace

std::string KitFlagHex(uint64_t kitFlag)
{
    char text[17];
    // Lowest byte first, the order the flag has in a message: 0x0102 prints as 0201000000000000.
    // Each call writes two digits and a terminator that the next call overwrites, hence 17 bytes.
    for (int i = 0; i < 8; ++i) {
        (void)snprintf(text + 2 * i, 3, "%02x", static_cast<unsigned>((kitFlag >> (8 * i)) & 0xff));
    }
    return text;
}

void Tracker::AddRequest(uint64_t kitFlag, ReqKind kind, uint32_t msgId, uint32_t settingCnf,
                         const std::string &what)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A KitFlag must be used once per client: a second request under the same flag would take over
    // this entry together with the answers already stored in it.
    Request &req = m_requests[kitFlag];
    req.kind = kind;
    req.msgId = msgId;
    req.settingCnf = settingCnf;
    req.what = what;
    ++m_counts.requests;
    if (kind == ReqKind::MALFORMED) {
        ++m_counts.malformed;
    }
}

void Tracker::MarkRefused(uint64_t kitFlag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_requests.find(kitFlag);
    // A refused request no longer counts as pending, so the waiter is woken to count again.
    if (it != m_requests.end()) {
        it->second.refused = true;
        ++m_counts.refused;
    }
    m_cv.notify_all();
}

bool Tracker::OnMessage(const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t msgId = data.size() >= ZE_MSG_HEAD_LEN ? ReadLe16(data.data() + MSG_ID_OFFSET) : 0;
    // Counted before the id is looked at, so indications after the unregistration are findings as
    // much as answers are.
    if (m_unregistered) {
        ++m_afterUnregistration;
    }
    if (!IsAnswerId(msgId)) {
        ++m_counts.unsolicited;
        return false;
    }
    ++m_counts.answers;
    Answer answer;
    answer.msgId = msgId;
    if (msgId == MSG_ID_RESULT && data.size() >= RESULT_OFFSET + sizeof(uint32_t)) {
        answer.result = ReadLe32(data.data() + RESULT_OFFSET);
    }
    uint64_t kitFlag = 0;
    // Stays at end() when the message is too short to hold a KitFlag; such an answer is then
    // reported as belonging to no request, with KitFlag 0.
    auto it = m_requests.end();
    if (data.size() >= ZE_MSG_HEAD_LEN + ZE_KIT_FLAG_LEN) {
        const uint8_t *flag = data.data() + ZE_MSG_HEAD_LEN;
        kitFlag = ReadLe32(flag) | (static_cast<uint64_t>(ReadLe32(flag + 4)) << 32);
        it = m_requests.find(kitFlag);
    }
    if (it == m_requests.end()) {
        m_problems.push_back("answer " + Describe(answer) + " of " + std::to_string(data.size()) +
                             " bytes for no request of this client (KitFlag " + KitFlagHex(kitFlag) + ")");
        return false;
    }
    // Stored even if it is not due, because Judge needs the full sequence. An answer that is
    // neither final nor an allowed intermediate raises only the answers count.
    it->second.answers.push_back(answer);
    bool final = IsFinal(it->second, answer);
    if (final) {
        ++m_counts.finals;
    } else if (IsAllowedIntermediate(it->second, answer)) {
        ++m_counts.intermediates;
    }
    m_cv.notify_all();
    return final;
}

void Tracker::StopExpectingFinals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here PendingLocked returns 0, so the wake-up ends a running WaitAllFinal.
    m_expectFinals = false;
    m_cv.notify_all();
}

void Tracker::Unregistered()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unregistered = true;
}

void Tracker::AddProblem(const std::string &problem)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_problems.push_back(problem);
}

bool Tracker::IsFinal(const Request &req, const Answer &answer) const
{
    bool failure = answer.msgId == MSG_ID_RESULT &&
                   (answer.result == CHR_RESULT_QUERY_FAILED || answer.result == CHR_RESULT_TIMEOUT);
    switch (req.kind) {
        // A version request has no failure answer: a 0x1004 with result 1 or 2 does not close it,
        // and Judge reports it as not due.
        case ReqKind::VERSION:
            return answer.msgId == MSG_ID_VERSION;
        case ReqKind::QUERY:
            return answer.msgId == MSG_ID_CNF_DATA || failure;
        case ReqKind::SETTING:
            return answer.msgId == req.settingCnf || failure;
        default:
            return false;
    }
}

bool Tracker::IsAllowedIntermediate(const Request &req, const Answer &answer) const
{
    return req.kind == ReqKind::QUERY && answer.msgId == MSG_ID_RESULT && answer.result == CHR_RESULT_OK;
}

// Empty when the request was answered by its rule.
std::string Tracker::Judge(const Request &req) const
{
    // Checked before the answers, so what arrived for a refused request is not judged. A refused
    // malformed request is fine.
    if (req.refused) {
        // After the client left, the service may refuse what it still sent.
        return ExpectsFinal(req.kind) && m_expectFinals ? "valid request refused by the service" : "";
    }
    if (!ExpectsFinal(req.kind)) {
        return req.answers.empty() ? "" : "answered although nothing is due " + DescribeAll(req.answers);
    }
    size_t finals = 0;
    for (size_t i = 0; i < req.answers.size(); ++i) {
        const Answer &answer = req.answers[i];
        if (IsFinal(req, answer)) {
            ++finals;
        } else if (!IsAllowedIntermediate(req, answer)) {
            return "answer not due for this request " + DescribeAll(req.answers);
        }
        // The final answer must be the last. With 0x1004/0, 0x1005, 0x1004/0 the loop stops at the
        // second answer, as finals is 1 and one more follows. This also keeps finals from passing
        // 1 below.
        if (finals > 0 && i + 1 < req.answers.size()) {
            return "answers after the final one " + DescribeAll(req.answers);
        }
    }
    if (finals == 0 && !m_expectFinals) {
        return "";
    }
    return finals == 1 ? "" : "no final answer " + DescribeAll(req.answers);
}

// The caller holds m_mutex. A query that has only 0x1004 result 0 so far is still pending.
size_t Tracker::PendingLocked() const
{
    size_t pending = 0;
    if (!m_expectFinals) {
        return 0;
    }
    for (const auto &entry : m_requests) {
        const Request &req = entry.second;
        if (!ExpectsFinal(req.kind) || req.refused) {
            continue;
        }
        bool done = false;
        for (const auto &answer : req.answers) {
            done = done || IsFinal(req, answer);
        }
        pending += done ? 0 : 1;
    }
    return pending;
}

bool Tracker::WaitAllFinal(int64_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns the predicate's last value: true at once when nothing is pending, false when the
    // deadline passes with requests open. The predicate runs with the lock held, as PendingLocked
    // needs.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return PendingLocked() == 0; });
}

Counts Tracker::GetCounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

std::vector<std::string> Tracker::Violations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    // Lines come out in KitFlag order, then the problems in the order they were found, then the
    // late messages as one line. An empty list means no finding.
    for (const auto &entry : m_requests) {
        std::string verdict = Judge(entry.second);
        if (!verdict.empty()) {
            out.push_back("request " + KitFlagHex(entry.first) + " " + entry.second.what + ": " + verdict);
        }
    }
    out.insert(out.end(), m_problems.begin(), m_problems.end());
    if (m_afterUnregistration > 0) {
        out.push_back(std::to_string(m_afterUnregistration) + " messages arrived after the unregistration returned");
    }
    return out;
}

} // namespace KivSoak
