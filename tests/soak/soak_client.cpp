// kiv_soak_client: one client of the soak run. Registers with a random mask, sends random valid
// and malformed requests for a while (a third of the clients also from inside their callback,
// some others unregister from inside it), waits for their answers, unregisters, and prints one
// JSON line: its counts and every request that was not answered by its rule. The soak driver
// kills some of these clients outright; the ones that live judge their own answers.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ipc_runtime.h"
#include "soak_requests.h"
#include "soak_tracker.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"

namespace {
using Clock = std::chrono::steady_clock;
using OHOS::HDI::Kiv::V1_0::IKivCallback;
using OHOS::HDI::Kiv::V1_0::IKivInterface;

constexpr int EXIT_VIOLATIONS = 4;
constexpr int EXIT_NO_SERVICE = 2;
constexpr int EXIT_REFUSED = 3;
constexpr size_t MAX_LISTED = 20;
constexpr uint32_t MAX_REENTRIES = 30;
// A call from inside the callback waits for nothing the service holds while calling back.
constexpr long CALLBACK_CALL_LIMIT_MS = 3000;

struct Options {
    std::string socketPath;
    uint32_t index = 0;
    uint64_t seed = 1;
    uint32_t sendMs = 3000;
    uint32_t maxGapMs = 40;
    uint32_t maxFlags = 6;
    uint32_t settleMs = 7000;
    uint32_t drainMs = 20000;
};

struct Outcome {
    uint32_t clientId = 0;
    uint32_t mask = 0;
    uint32_t reentries = 0;
    bool quitInCallback = false;
    std::string error;
    int status = 0;
};

// One registered client: its requests, from the main thread and (for some clients) from inside
// its own callback, where a call must not wait for a lock the service holds across the callback.
class SoakClient {
public:
    SoakClient(const Options &options, KivSoak::Tracker &tracker)
        : m_options(options), m_tracker(tracker), m_maker(options.index, options.seed, options.maxFlags)
    {
    }
    void Run(Outcome &outcome);
    // From the callback: every final answer may lead to a new request sent from inside it.
    void OnMessage(const std::vector<uint8_t> &data);

private:
    bool Register(Outcome &outcome);
    // False when the call did not reach the service.
    bool SendOne(bool fromCallback);
    // Unregisters from inside the callback; what was still due is not awaited.
    void QuitFromCallback();
    void AwaitAnswers();

    const Options &m_options;
    KivSoak::Tracker &m_tracker;
    std::mutex m_makerMutex;
    KivSoak::RequestMaker m_maker;
    OHOS::sptr<IKivInterface> m_service;
    uint32_t m_clientId = 0;
    uint32_t m_reentryBudget = 0;
    bool m_quitInCallback = false;
    std::atomic<bool> m_sending {false};
    std::atomic<bool> m_quit {false};
    std::atomic<uint32_t> m_reentries {0};
};

class SoakCallback : public IKivCallback {
public:
    explicit SoakCallback(SoakClient &client) : m_client(client) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t) override
    {
        m_client.OnMessage(msgData);
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t) override
    {
        m_client.OnMessage(msgData);
        return 0;
    }

private:
    SoakClient &m_client;
};

void PrintSummary(const Options &options, const Outcome &outcome, const KivSoak::Tracker &tracker)
{
    KivSoak::Counts counts = tracker.GetCounts();
    std::vector<std::string> violations = tracker.Violations();
    nlohmann::json line;
    line["index"] = options.index;
    line["clientId"] = outcome.clientId;
    line["mask"] = outcome.mask;
    line["requests"] = counts.requests;
    line["malformed"] = counts.malformed;
    line["refused"] = counts.refused;
    line["answers"] = counts.answers;
    line["finals"] = counts.finals;
    line["intermediates"] = counts.intermediates;
    line["unsolicited"] = counts.unsolicited;
    line["reentries"] = outcome.reentries;
    line["quitInCallback"] = outcome.quitInCallback;
    line["error"] = outcome.error;
    line["violationCount"] = violations.size();
    if (violations.size() > MAX_LISTED) {
        violations.resize(MAX_LISTED);
    }
    line["violations"] = violations;
    puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(stdout);
}

void SoakClient::OnMessage(const std::vector<uint8_t> &data)
{
    if (!m_tracker.OnMessage(data) || !m_sending.load()) {
        return;
    }
    if (m_quitInCallback) {
        QuitFromCallback();
        return;
    }
    if (m_reentries.load() >= m_reentryBudget) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_makerMutex);
        if (m_maker.GapMs(3) != 0) {
            return;
        }
    }
    m_reentries.fetch_add(1);
    (void)SendOne(true);
}

void SoakClient::QuitFromCallback()
{
    if (m_quit.exchange(true)) {
        return;
    }
    m_sending.store(false);
    m_tracker.StopExpectingFinals();
    Clock::time_point start = Clock::now();
    int32_t ret = m_service->UnregisterKivCallback(m_clientId);
    m_tracker.Unregistered();
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (tookMs > CALLBACK_CALL_LIMIT_MS || ret != 0) {
        m_tracker.AddProblem("unregistration from inside the callback took " + std::to_string(tookMs) +
                             " ms, status " + std::to_string(ret));
    }
}

bool SoakClient::SendOne(bool fromCallback)
{
    KivSoak::SoakRequest req;
    {
        std::lock_guard<std::mutex> lock(m_makerMutex);
        req = m_maker.Next();
    }
    // Recorded first: the answer may arrive before the call returns.
    m_tracker.AddRequest(req.kitFlag, req.kind, req.msgId, req.settingCnf, req.what);
    Clock::time_point start = Clock::now();
    int32_t ret = m_service->SendKivMsg(m_clientId, req.bytes, static_cast<uint32_t>(req.bytes.size()));
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (fromCallback && tookMs > CALLBACK_CALL_LIMIT_MS) {
        m_tracker.AddProblem("request " + KivSoak::KitFlagHex(req.kitFlag) + " sent from inside the callback took " +
                             std::to_string(tookMs) + " ms");
    }
    if (ret == -1) {
        m_tracker.MarkRefused(req.kitFlag);
    } else if (ret != 0) {
        m_tracker.AddProblem("request " + KivSoak::KitFlagHex(req.kitFlag) + (fromCallback ? " (from the callback)" : "") +
                             " call failed: status " + std::to_string(ret));
        return false;
    }
    return true;
}

// Every request gets its final answer, and a late second one would still show within the settle time.
void SoakClient::AwaitAnswers()
{
    Clock::time_point lastSend = Clock::now();
    (void)m_tracker.WaitAllFinal(m_options.drainMs);
    Clock::time_point settled = lastSend + std::chrono::milliseconds(m_options.settleMs);
    if (Clock::now() < settled) {
        std::this_thread::sleep_until(settled);
    }
}

bool SoakClient::Register(Outcome &outcome)
{
    m_service = IKivInterface::Get(m_options.socketPath);
    if (m_service == nullptr) {
        outcome.error = "service not reachable at " + m_options.socketPath;
        outcome.status = EXIT_NO_SERVICE;
        return false;
    }
    m_clientId = m_service->GetClientId();
    outcome.clientId = m_clientId;
    outcome.mask = m_maker.Mask();
    OHOS::sptr<SoakCallback> callback = new (std::nothrow) SoakCallback(*this);
    if (m_clientId == 0 || callback == nullptr) {
        outcome.error = "no client id";
        outcome.status = EXIT_NO_SERVICE;
        return false;
    }
    int32_t ret = m_service->RegisterKivCallback(m_clientId, outcome.mask, callback);
    if (ret != 0) {
        outcome.error = "registration refused: status " + std::to_string(ret);
        outcome.status = EXIT_REFUSED;
        return false;
    }
    return true;
}

void SoakClient::Run(Outcome &outcome)
{
    // A third of the clients also send from inside their callback; some of the others leave
    // from inside it.
    m_reentryBudget = m_maker.GapMs(2) == 0 ? MAX_REENTRIES : 0;
    m_quitInCallback = m_reentryBudget == 0 && m_maker.GapMs(4) == 0;
    if (!Register(outcome)) {
        return;
    }
    if (m_maker.GapMs(2) == 0) {
        KivSoak::SoakRequest format = m_maker.DataFormat();
        m_tracker.AddRequest(format.kitFlag, format.kind, format.msgId, 0, format.what);
        (void)m_service->SendKivMsg(m_clientId, format.bytes, static_cast<uint32_t>(format.bytes.size()));
    }
    m_sending.store(true);
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(m_options.sendMs);
    bool reached = true;
    while (reached && !m_quit.load() && Clock::now() < end) {
        reached = SendOne(false);
        uint32_t gap = 0;
        {
            std::lock_guard<std::mutex> lock(m_makerMutex);
            gap = m_maker.GapMs(m_options.maxGapMs);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    }
    m_sending.store(false);
    if (!reached) {
        outcome.error = "a request call failed: service lost";
        outcome.status = EXIT_NO_SERVICE;
    }
    AwaitAnswers();
    outcome.reentries = m_reentries.load();
    outcome.quitInCallback = m_quit.load();
    if (!m_quit.load()) {
        int32_t ret = m_service->UnregisterKivCallback(m_clientId);
        m_tracker.Unregistered();
        if (ret != 0 && outcome.error.empty()) {
            outcome.error = "unregistration failed: status " + std::to_string(ret);
            outcome.status = EXIT_VIOLATIONS;
        }
    }
}

int Run(int argc, char **argv)
{
    Options options;
    CLI::App app("kiv_soak_client: one random client of the soak run");
    app.add_option("--socket", options.socketPath, "service socket")->required();
    app.add_option("--index", options.index, "client number, part of every KitFlag")->required();
    app.add_option("--seed", options.seed, "random seed of this client")->required();
    app.add_option("--send-ms", options.sendMs, "how long requests are sent");
    app.add_option("--max-gap-ms", options.maxGapMs, "longest pause between two requests");
    app.add_option("--max-flags", options.maxFlags, "most flags in one query");
    app.add_option("--settle-ms", options.settleMs, "least wait after the last request");
    app.add_option("--drain-ms", options.drainMs, "longest wait for the final answers");
    CLI11_PARSE(app, argc, argv);
    signal(SIGPIPE, SIG_IGN);
    KivSoak::Tracker tracker;
    Outcome outcome;
    SoakClient client(options, tracker);
    client.Run(outcome);
    // No callback runs after this: the tracker is judged on what arrived while registered.
    OHOS::IpcShutdown();
    PrintSummary(options, outcome, tracker);
    if (outcome.status != 0) {
        return outcome.status;
    }
    return tracker.Violations().empty() ? 0 : EXIT_VIOLATIONS;
}
} // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kiv_soak_client: %s\n", e.what());
    }
    return 1;
}
