#include "host/kiv_host_simulate.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "modem_simulator.h"
#include "sim_sysroot.h"

namespace {
std::unique_ptr<KivModemSim::ModemSimulator> g_sim;
std::string g_sysroot;

void Cleanup()
{
    g_sim.reset();
    KivModemSim::RemoveTree(g_sysroot);
    g_sysroot.clear();
}
} // namespace

bool StartHostSimulation(const std::string &scenarioPath, std::string &error)
{
    if (g_sim != nullptr) {
        error = "simulation already started";
        return false;
    }
    std::string examples = KivModemSim::FindExamplesDir();
    if (examples.empty()) {
        error = "cannot find the examples (scenario.json, chr_msg_group.xml, messages.json)";
        return false;
    }
    if (!KivModemSim::MakeTempSysroot(g_sysroot, error)) {
        return false;
    }
    KivModemSim::SimConfig config;
    config.sysroot = g_sysroot;
    config.scenarioPath = scenarioPath.empty() ? examples + "/scenario.json" : scenarioPath;
    config.verbose = getenv("KIV_MODEM_SIM_VERBOSE") != nullptr;
    g_sim = std::make_unique<KivModemSim::ModemSimulator>();
    if (!KivModemSim::InstallVendorFiles(g_sysroot, examples, error) || !g_sim->Start(config, error)) {
        Cleanup();
        return false;
    }
    setenv("KIV_SYSROOT", g_sysroot.c_str(), 1);
    setenv("KIV_GENL_EMULATOR", g_sim->GetEmulatorPath().c_str(), 1);
    setenv("KIV_MODEM_SIM_CONTROL", g_sim->GetControlPath().c_str(), 1);
    fprintf(stderr, "kiv_host: simulation on sysroot %s, control socket %s\n", g_sysroot.c_str(),
            g_sim->GetControlPath().c_str());
    return true;
}

void StopHostSimulation()
{
    if (g_sim == nullptr) {
        return;
    }
    g_sim->Stop();
    Cleanup();
    unsetenv("KIV_GENL_EMULATOR");
    unsetenv("KIV_SYSROOT");
    unsetenv("KIV_MODEM_SIM_CONTROL");
}
