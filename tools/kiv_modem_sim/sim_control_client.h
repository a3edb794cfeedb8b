// The client side of the control socket, for scripts: one command line in, its answer out.
#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_CONTROL_CLIENT_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_CONTROL_CLIENT_H

#include <string>

namespace KivModemSim {

// Sends line (one JSON object) to the control socket at path and reads one answer line;
// false with error set when the simulator is not reached or does not answer within timeoutMs.
bool SendControlCommand(const std::string &path, const std::string &line, int timeoutMs, std::string &answer,
                        std::string &error);

} // namespace KivModemSim

#endif
