#ifndef KIV_HOST_KIV_HOST_SIMULATE_H
#define KIV_HOST_KIV_HOST_SIMULATE_H

#include <string>

// kiv_host --simulate: builds a temporary sysroot from the examples (scene configuration,
// message database when one can be made, slice counter, AMC link), starts the modem simulator
// in-process on it and points the driver at it through $KIV_SYSROOT and $KIV_GENL_EMULATOR.
// scenarioPath empty means the examples' scenario.json. On failure error says why.
bool StartHostSimulation(const std::string &scenarioPath, std::string &error);

// Stops the simulator and removes the temporary sysroot; harmless when not started.
void StopHostSimulation();

#endif
