// Indications on command beyond the single key: several keys in one message, and floods.
#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_INDICATIONS_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_INDICATIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace KivModemSim {

// A stream of indications: count messages, one record each, the keys taken in turn. The first
// four data bytes of every record carry its sequence number (from firstSeq on, little-endian),
// so receivers can check order and completeness.
struct FloodSpec {
    uint64_t count = 0;
    uint32_t ratePerSec = 0;    // 0: as fast as the service reads
    std::vector<uint64_t> keys;
    uint32_t msgType = 9;
    int32_t modemId = -1;       // -1: as the records say
    uint32_t firstSeq = 0;
};

struct FloodStatus {
    bool running = false;
    uint64_t sent = 0;
    uint64_t total = 0;
};

// The "keys" list of a control command; false with error set.
bool KeysFromJson(const nlohmann::json &cmd, std::vector<uint64_t> &keys, std::string &error);
// Fields of a "flood" control command; false with error set.
bool FloodFromJson(const nlohmann::json &cmd, FloodSpec &flood, std::string &error);

} // namespace KivModemSim

#endif
