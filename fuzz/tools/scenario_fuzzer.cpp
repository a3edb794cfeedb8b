// The simulator's scenario reader: any text as a scenario file. Oracle: a refusal always says
// why, and a scenario read once reads the same again (same record keys, faults and schedule).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/common/fuzz_temp.h"
#include "tools/kiv_modem_sim/sim_scenario.h"

namespace {
std::string g_dir;

std::string Shape(const KivModemSim::Scenario &s)
{
    std::string shape = std::to_string(s.faults.size()) + "/" + std::to_string(s.schedule.size()) + ":";
    for (const auto &r : s.records) {
        shape += std::to_string(r.first) + "x" + std::to_string(r.second.size()) + ",";
    }
    return shape;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_dir = KivFuzz::TempDir("scenario");
    // The sample scenario names its schema beside it.
    std::error_code ec;
    std::filesystem::copy_file(std::string(KIV_EXAMPLES_DIR) + "/messages.json", g_dir + "/messages.json", ec);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    KivModemSim::Scenario first;
    std::string error;
    bool ok = KivModemSim::ParseScenario(text, first, error, g_dir);
    if (!ok && error.empty()) {
        fprintf(stderr, "scenario oracle: refused without a reason\n");
        abort();
    }
    if (ok) {
        KivModemSim::Scenario second;
        std::string again;
        if (!KivModemSim::ParseScenario(text, second, again, g_dir) || Shape(first) != Shape(second)) {
            fprintf(stderr, "scenario oracle: the same text reads differently the second time\n");
            abort();
        }
    }
    return 0;
}
