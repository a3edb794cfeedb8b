#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_SCENARIO_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_SCENARIO_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim_amc_port.h"
#include "sim_wire.h"
#include "tools/kiv_dbgen/msg_schema.h"

namespace KivModemSim {

// How one kind of request is mis-answered.
struct FaultSpec {
    enum class Kind { DROP, DELAY, FAIL, GARBAGE, NO_CONFIRM };
    enum class Match { QUERY, SETTING, SWITCH, ANY };
    Kind kind = Kind::DROP;
    Match match = Match::ANY;
    bool hasKey = false;
    uint64_t key = 0;       // queries: moduleId << 32 | almId (type 0)
    uint32_t msgType = 0;   // settings: 20, 21 or 22; 0 any
    uint32_t delayMs = 0;
    uint32_t times = 0;     // applications left; 0 means always
    Bytes garbage;          // bytes sent instead of the answer
};

// Something the modem reports by itself, once or repeatedly.
struct ScheduleSpec {
    enum class Action { INDICATION, NOTIFICATION, RAW };
    Action action = Action::INDICATION;
    uint32_t atMs = 0;
    uint32_t everyMs = 0;
    uint32_t count = 1;     // with everyMs: 0 means without end
    uint64_t key = 0;       // indication records to send
    uint32_t msgType = MSG_IND;
    int32_t modemId = -1;   // -1: as the records say
    uint32_t result = 0;    // notification result
    uint32_t moduleId = 0;
    uint16_t almId = 0;
    Bytes raw;
};

struct Scenario {
    uint16_t familyId = 0x1c;
    uint32_t replyResult = 0;
    uint32_t settingResult = 0;
    uint32_t switchResult = 0;
    uint32_t segmentSize = SEG_BODY_MAX;
    // Records by message key (confirmations: type 0; indications: type 1 or 2).
    std::map<uint64_t, std::vector<RecordSpec>> records;
    std::vector<FaultSpec> faults;
    std::vector<ScheduleSpec> schedule;
    // Message schema for records given as "fields" (packed with the kiv_dbgen packer).
    std::shared_ptr<KivDbGen::MsgSchema> schema;
    // Answers of the AMC port.
    AmcScript amc;
};

// baseDir resolves a relative "schema" path.
bool ParseScenario(const std::string &text, Scenario &out, std::string &error, const std::string &baseDir = ".");
bool LoadScenarioFile(const std::string &path, Scenario &out, std::string &error);

// Numbers as JSON numbers or as strings ("0x1f", "31").
bool ParseKeyText(const std::string &text, uint64_t &key);

// One entry each (also used by the control channel); they never throw.
bool FaultFromJson(const nlohmann::json &j, FaultSpec &fault, std::string &error);
bool ScheduleFromJson(const nlohmann::json &j, ScheduleSpec &item, std::string &error);
bool RecordsFromJson(const nlohmann::json &j, uint64_t key, const KivDbGen::MsgSchema *schema,
                     std::vector<RecordSpec> &records, std::string &error);
bool NumberFromJson(const nlohmann::json &j, uint64_t &value);

} // namespace KivModemSim

#endif
