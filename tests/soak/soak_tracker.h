// The soak client's ledger: every request it sent, keyed by its KitFlag, and every answer the
// service delivered for it. At the end it judges each request by the answer rules of its kind.
#ifndef KIV_TESTS_SOAK_SOAK_TRACKER_H
#define KIV_TESTS_SOAK_SOAK_TRACKER_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KivSoak {

enum class ReqKind {
    VERSION,     // 0x1000: the version record at once
    QUERY,       // 0x1003, 0x1013: 0x1004 result 0 per reply, then 0x1005 or 0x1004 result 1 or 2
    SETTING,     // 0x1007, 0x1009, 0x1011: its setting answer or 0x1004 result 1 or 2
    MALFORMED,   // fails the length checks: nothing at all
    DATA_FORMAT, // 0x1001: taken by the registry, nothing answered
};

struct Answer {
    uint32_t msgId = 0;
    uint32_t result = 0; // 0x1004 only
};

struct Counts {
    uint64_t requests = 0;
    uint64_t malformed = 0;
    uint64_t answers = 0;
    uint64_t finals = 0;
    uint64_t intermediates = 0;
    uint64_t unsolicited = 0; // indications, notifications, AMC: not answers to anybody's request
    uint64_t refused = 0;
};

class Tracker {
public:
    // settingCnf: the answer id of a setting request (0x1008, 0x1010, 0x1012), 0 otherwise.
    void AddRequest(uint64_t kitFlag, ReqKind kind, uint32_t msgId, uint32_t settingCnf, const std::string &what);
    // The service refused the call itself (the request reached no handler).
    void MarkRefused(uint64_t kitFlag);
    // Every message the callback receives, the whole client message; true for a final answer.
    bool OnMessage(const std::vector<uint8_t> &data);
    // The client left before its answers were due: missing final answers are no finding.
    void StopExpectingFinals();
    // The unregistration returned: any message after it is a finding.
    void Unregistered();
    // A finding of the client that is not one request's answers.
    void AddProblem(const std::string &problem);
    // Waits until every request that expects a final answer has one, or the deadline passed.
    bool WaitAllFinal(int64_t timeoutMs);
    Counts GetCounts() const;
    // One line per request that broke its rule, and per answer nobody asked for.
    std::vector<std::string> Violations() const;

private:
    struct Request {
        ReqKind kind = ReqKind::MALFORMED;
        uint32_t msgId = 0;
        uint32_t settingCnf = 0;
        std::string what;
        bool refused = false;
        std::vector<Answer> answers;
    };
    bool IsFinal(const Request &req, const Answer &answer) const;
    bool IsAllowedIntermediate(const Request &req, const Answer &answer) const;
    std::string Judge(const Request &req) const;
    size_t PendingLocked() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<uint64_t, Request> m_requests;
    std::vector<std::string> m_problems;
    Counts m_counts;
    bool m_expectFinals = true;
    bool m_unregistered = false;
    uint64_t m_afterUnregistration = 0;
};

std::string KitFlagHex(uint64_t kitFlag);

} // namespace KivSoak

#endif
