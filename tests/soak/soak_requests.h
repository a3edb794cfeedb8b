// Random requests of the soak client: valid ones of every engine kind and malformed ones, each
// under a KitFlag of its own so that its answers can be told apart.
#ifndef KIV_TESTS_SOAK_SOAK_REQUESTS_H
#define KIV_TESTS_SOAK_SOAK_REQUESTS_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "soak_tracker.h"

namespace KivSoak {

struct SoakRequest {
    uint64_t kitFlag = 0;
    ReqKind kind = ReqKind::MALFORMED;
    uint32_t msgId = 0;
    uint32_t settingCnf = 0;
    std::string what;
    std::vector<uint8_t> bytes; // the whole client message
};

class RequestMaker {
public:
    RequestMaker(uint32_t clientIndex, uint64_t seed, uint32_t maxFlags)
        : m_clientIndex(clientIndex), m_rng(seed), m_maxFlags(maxFlags == 0 ? 1 : maxFlags) {}
    // A random subscription mask, sometimes the default 1.
    uint32_t Mask();
    // 0x1001 asking for the raw (0) or the JSON (2) format.
    SoakRequest DataFormat();
    SoakRequest Next();
    uint32_t GapMs(uint32_t maxGapMs);

private:
    uint64_t NextKitFlag();
    SoakRequest Version();
    SoakRequest Query();
    SoakRequest QueryEx();
    SoakRequest Setting();
    SoakRequest Malformed();

    uint32_t m_clientIndex;
    std::mt19937_64 m_rng;
    uint32_t m_maxFlags;
    uint32_t m_serial = 0;
};

} // namespace KivSoak

#endif
