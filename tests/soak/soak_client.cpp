// kiv_soak_client: one client of the soak run. Registers with a random mask, sends random valid
// and malformed requests for a while, waits for their answers, unregisters, and prints one JSON
// line: its counts and every request that was not answered by its rule. The soak driver kills
// some of these clients outright; the ones that live judge their own answers.
#include <signal.h>

#include <chrono>
#include <cstdio>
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

struct Options {
    std::string socketPath;
    uint32_t index = 0;
    uint64_t seed = 1;
    uint32_t sendMs = 3000;
    uint32_t maxGapMs = 40;
    uint32_t maxFlags = 6;
    uint32_t settleMs = 7000;
    uint32_t drainMs = 15000;
};

class SoakCallback : public IKivCallback {
public:
    explicit SoakCallback(KivSoak::Tracker &tracker) : m_tracker(tracker) {}
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t) override
    {
        m_tracker.OnMessage(msgData);
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &msgData, uint32_t) override
    {
        m_tracker.OnMessage(msgData);
        return 0;
    }

private:
    KivSoak::Tracker &m_tracker;
};

struct Outcome {
    uint32_t clientId = 0;
    uint32_t mask = 0;
    std::string error;
    int status = 0;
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
    line["error"] = outcome.error;
    line["violationCount"] = violations.size();
    if (violations.size() > MAX_LISTED) {
        violations.resize(MAX_LISTED);
    }
    line["violations"] = violations;
    puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(stdout);
}

// Sends until the sending time is over; false when the service could not be reached any more.
bool SendRequests(const Options &options, IKivInterface &service, uint32_t clientId, KivSoak::RequestMaker &maker,
                  KivSoak::Tracker &tracker)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(options.sendMs);
    while (Clock::now() < end) {
        KivSoak::SoakRequest req = maker.Next();
        // Recorded first: the answer may arrive before the call returns.
        tracker.AddRequest(req.kitFlag, req.kind, req.msgId, req.settingCnf, req.what);
        int32_t ret = service.SendKivMsg(clientId, req.bytes, static_cast<uint32_t>(req.bytes.size()));
        if (ret == -1) {
            tracker.MarkRefused(req.kitFlag);
        } else if (ret != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(maker.GapMs(options.maxGapMs)));
    }
    return true;
}

// Every request gets its final answer, and a late second one would still show within the settle time.
void AwaitAnswers(const Options &options, KivSoak::Tracker &tracker)
{
    Clock::time_point lastSend = Clock::now();
    (void)tracker.WaitAllFinal(options.drainMs);
    Clock::time_point settled = lastSend + std::chrono::milliseconds(options.settleMs);
    if (Clock::now() < settled) {
        std::this_thread::sleep_until(settled);
    }
}

void RunClient(const Options &options, KivSoak::Tracker &tracker, Outcome &outcome)
{
    KivSoak::RequestMaker maker(options.index, options.seed, options.maxFlags);
    OHOS::sptr<IKivInterface> service = IKivInterface::Get(options.socketPath);
    if (service == nullptr) {
        outcome = {0, 0, "service not reachable at " + options.socketPath, EXIT_NO_SERVICE};
        return;
    }
    outcome.clientId = service->GetClientId();
    outcome.mask = maker.Mask();
    OHOS::sptr<SoakCallback> callback = new (std::nothrow) SoakCallback(tracker);
    if (outcome.clientId == 0 || callback == nullptr) {
        outcome.error = "no client id";
        outcome.status = EXIT_NO_SERVICE;
        return;
    }
    int32_t ret = service->RegisterKivCallback(outcome.clientId, outcome.mask, callback);
    if (ret != 0) {
        outcome.error = "registration refused: status " + std::to_string(ret);
        outcome.status = EXIT_REFUSED;
        return;
    }
    if (maker.GapMs(2) == 0) {
        KivSoak::SoakRequest format = maker.DataFormat();
        tracker.AddRequest(format.kitFlag, format.kind, format.msgId, 0, format.what);
        (void)service->SendKivMsg(outcome.clientId, format.bytes, static_cast<uint32_t>(format.bytes.size()));
    }
    if (!SendRequests(options, *service, outcome.clientId, maker, tracker)) {
        outcome.error = "a request call failed: service lost";
        outcome.status = EXIT_NO_SERVICE;
    }
    AwaitAnswers(options, tracker);
    ret = service->UnregisterKivCallback(outcome.clientId);
    if (ret != 0 && outcome.error.empty()) {
        outcome.error = "unregistration failed: status " + std::to_string(ret);
        outcome.status = EXIT_VIOLATIONS;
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
    RunClient(options, tracker, outcome);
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
