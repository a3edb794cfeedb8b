#ifndef KIV_ENGINE_KIV_OUT_MSG_H
#define KIV_ENGINE_KIV_OUT_MSG_H

#include <cstdint>
#include <string>
#include <vector>

namespace ZeKivService {

// A client message assembled under an engine lock and delivered after it is released.
struct KivOutMsg {
    enum class Kind { CNF, IND };
    Kind kind = Kind::CNF;
    uint32_t clientId = 0;   // CNF: the receiving client
    uint32_t msgId = 0;
    uint32_t dataFilter = 0; // IND: clients whose mask shares a bit with it
    std::vector<uint8_t> record;
    std::string json;
};

} // namespace ZeKivService

#endif
