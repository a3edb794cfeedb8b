// How the simulated AMC port answers what the service writes to it.
#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_AMC_PORT_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_AMC_PORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace KivModemSim {

// Scenario "amc": {"echo": true, "replies": [{"match": HEX, "reply": HEX}, ...]}. A write that
// starts with a reply's match gets that reply (first match wins); any other write is echoed
// when echo is on, else kept silently.
struct AmcScript {
    bool echo = false;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> replies;
};

bool AmcScriptFromJson(const nlohmann::json &j, AmcScript &out, std::string &error);
// The bytes the port writes back for one write of the service (empty: nothing).
std::vector<uint8_t> AmcAnswer(const AmcScript &script, const uint8_t *data, size_t len);

} // namespace KivModemSim

#endif
