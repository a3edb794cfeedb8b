// Processes of the engine's end-to-end tests: kiv_modem_sim and kiv_host as programs of their
// own, kivctl runs, and the simulator's control socket.
#ifndef KIV_TESTS_E2E_ENGINE_E2E_ENGINE_PROCESS_H
#define KIV_TESTS_E2E_ENGINE_E2E_ENGINE_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/test_process.h"

namespace KivEngineE2e {

using KivTestProcess::ReadFile;
using KivTestProcess::Spawn;
using KivTestProcess::WaitExit;
using KivTestProcess::WaitFileHolds;
using KivTestProcess::Child;

// One command on the simulator's control socket; a JSON object with "ok" false on failure.
nlohmann::json SimControl(const std::string &controlPath, const nlohmann::json &command);

// A kivctl run with each stdout line parsed as JSON (a line that is not JSON kept as a string).
struct KivctlRun {
    int status = -1;
    double seconds = 0;
    std::vector<nlohmann::json> messages; // one per stdout line
    std::vector<std::string> lines;       // stdout as printed
    std::string err;
};
KivctlRun RunKivctl(const std::string &dir, const std::string &socket, const std::vector<std::string> &args);

} // namespace KivEngineE2e

#endif
