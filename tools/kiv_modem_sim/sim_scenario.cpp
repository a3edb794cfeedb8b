/*
 * Turns scenario JSON into a Scenario: settings, an optional message schema, canned records,
 * faults and scheduled messages. Data runs from LoadScenarioFile (reads the text, derives the base
 * folder) to ParseScenario (resets the result, parses, catches exceptions) to ParseTop, which
 * walks the members in a fixed order because records need the schema loaded first. The entry
 * parsers return false with a text in error, and outer levels put the file name or message key in
 * front of it. A failed parse can leave the output partly filled, so callers must use it only
 * after true.
 */
#include "sim_scenario.h"

#include "tools/common/kiv_tool_parse.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

namespace KivModemSim {
namespace {
using nlohmann::json;

// As the schema reader: a member the scenario does not know is refused ("comment" is free).
bool KnownMembers(const json &j, std::initializer_list<const char *> allowed, const std::string &where,
                  std::string &error)
{
    // A non-object passes here on purpose: this check is about names only, and the parser that
    // follows reports the wrong type with a message of its own.
    if (!j.is_object()) {
        return true;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = it.key() == "comment";
        for (const char *name : allowed) {
            known = known || it.key() == name;
        }
        if (!known) {
            error = where + ": unknown member \"" + it.key() + "\"";
            return false;
        }
    }
    return true;
}

// Checks names at both levels of the "amc" member, the object itself and each entry of "replies".
// A "replies" that is not an array is skipped here and left to AmcScriptFromJson, which ParseTop
// calls straight afterwards.
bool KnownAmcMembers(const json &amc, std::string &error)
{
    if (!KnownMembers(amc, {"echo", "replies"}, "\"amc\"", error)) {
        return false;
    }
    if (amc.is_object() && amc.contains("replies") && amc.at("replies").is_array()) {
        for (const json &reply : amc.at("replies")) {
            if (!KnownMembers(reply, {"match", "reply"}, "an amc reply", error)) {
                return false;
            }
        }
    }
    return true;
}

// Reads field name of j as an unsigned number no larger than max; absent keeps value.
bool Field(const json &j, const char *name, uint64_t max, uint64_t &value, std::string &error)
{
    if (!j.contains(name)) {
        return true;
    }
    uint64_t v = 0;
    // The number goes into a local first, so a bad or too large one leaves the caller's value as
    // it was.
    if (!NumberFromJson(j.at(name), v) || v > max) {
        error = std::string("bad \"") + name + "\"";
        return false;
    }
    value = v;
    return true;
}

// Range-checked read into a narrower unsigned type. The limit is the type's own maximum, obtained
// by casting all ones to T: a uint16_t gets 65535, so 65536 is refused instead of wrapping to 0.
// Starting v from value is what lets an absent member keep its default through the cast back.
template <typename T>
bool FieldAs(const json &j, const char *name, T &value, std::string &error)
{
    uint64_t v = value;
    if (!Field(j, name, static_cast<uint64_t>(static_cast<T>(~0ULL)), v, error)) {
        return false;
    }
    value = static_cast<T>(v);
    return true;
}

// Decodes a hex string member into out. An absent member is success and leaves out untouched, so a
// caller that requires the bytes has to test for the member itself, as RecordFromJson does.
bool HexField(const json &j, const char *name, Bytes &out, std::string &error)
{
    if (!j.contains(name)) {
        return true;
    }
    if (!j.at(name).is_string() || !FromHex(j.at(name).get<std::string>(), out)) {
        error = std::string("bad hex in \"") + name + "\"";
        return false;
    }
    return true;
}

// Builds one record from its message key and JSON body. The key supplies moduleId, type and id;
// the body supplies the rest, with the data given either as "hex" or as "fields" packed through
// the schema. schema may be null as long as no record uses "fields".
bool RecordFromJson(const json &j, uint64_t key, const KivDbGen::MsgSchema *schema, RecordSpec &rec,
                    std::string &error)
{
    if (!j.is_object()) {
        error = "a record must be an object";
        return false;
    }
    if (!KnownMembers(j, {"almId", "modemId", "subEventFlag", "hex", "fields"}, "a record", error)) {
        return false;
    }
    // The key holds moduleId in the upper 32 bits, the type in the next 16 and an id in the low
    // 16. For example 0x0000001200020005 splits into moduleId 0x12, type 2 and id 5, which is a
    // sub-event record with subEventId 5.
    rec.moduleId = static_cast<uint32_t>(key >> 32);
    uint16_t type = static_cast<uint16_t>((key >> 16) & 0xFFFF);
    uint16_t id = static_cast<uint16_t>(key & 0xFFFF);
    rec.subEvent = (type == 2);
    if (rec.subEvent) {
        rec.subEventId = id;
        // For type 2 the low bits are taken by the sub-event id, so the key cannot tell the almId
        // and the body has to name it.
        if (!j.contains("almId")) {
            error = "a sub-event record needs \"almId\"";
            return false;
        }
    } else {
        // This is a default only: an "almId" in the body, read just below, replaces the one from
        // the key.
        rec.almId = id;
    }
    if (!FieldAs(j, "almId", rec.almId, error) || !FieldAs(j, "modemId", rec.modemId, error) ||
        !FieldAs(j, "subEventFlag", rec.subEventFlag, error) || !HexField(j, "hex", rec.data, error)) {
        return false;
    }
    if (j.contains("fields")) {
        if (schema == nullptr) {
            error = "a record with \"fields\" needs the scenario's \"schema\"";
            return false;
        }
        // The packer gets the whole key as well as the field values, and its result decides
        // whether the record is accepted.
        return KivDbGen::PackRecord(*schema, key, j.at("fields"), rec.data, error);
    }
    // Explicit test because HexField accepts an absent member; without it a record with no data
    // source would pass with whatever rec.data held.
    if (!j.contains("hex")) {
        error = "a record needs \"hex\" or \"fields\"";
        return false;
    }
    return true;
}

// Exact, case-sensitive lookup. An unknown word returns false and leaves match alone; the caller
// writes the error text.
bool MatchFromText(const std::string &text, FaultSpec::Match &match)
{
    static const std::map<std::string, FaultSpec::Match> names = {
        {"query", FaultSpec::Match::QUERY}, {"setting", FaultSpec::Match::SETTING},
        {"switch", FaultSpec::Match::SWITCH}, {"any", FaultSpec::Match::ANY}};
    auto it = names.find(text);
    if (it == names.end()) {
        return false;
    }
    match = it->second;
    return true;
}

// Same contract as MatchFromText, for the fault kinds. A new kind needs an entry here and in the
// error text of FaultFromJson, which lists the accepted words.
bool KindFromText(const std::string &text, FaultSpec::Kind &kind)
{
    static const std::map<std::string, FaultSpec::Kind> names = {
        {"drop", FaultSpec::Kind::DROP}, {"delay", FaultSpec::Kind::DELAY}, {"fail", FaultSpec::Kind::FAIL},
        {"garbage", FaultSpec::Kind::GARBAGE}, {"noConfirm", FaultSpec::Kind::NO_CONFIRM}};
    auto it = names.find(text);
    if (it == names.end()) {
        return false;
    }
    kind = it->second;
    return true;
}

// Fills out from the root object, stopping at the first problem. It expects out to be freshly
// reset, since absent members keep whatever value is there and faults and schedule entries are
// appended.
bool ParseTop(const json &root, Scenario &out, std::string &error, const std::string &baseDir)
{
    if (!root.is_object()) {
        error = "the scenario must be a JSON object";
        return false;
    }
    if (!KnownMembers(root, {"amc", "familyId", "replyResult", "settingResult", "switchResult", "segmentSize", "schema",
                             "records", "faults", "schedule"},
                      "the scenario", error)) {
        return false;
    }
    if (!FieldAs(root, "familyId", out.familyId, error) || !FieldAs(root, "replyResult", out.replyResult, error) ||
        !FieldAs(root, "settingResult", out.settingResult, error) ||
        !FieldAs(root, "switchResult", out.switchResult, error) ||
        !FieldAs(root, "segmentSize", out.segmentSize, error)) {
        return false;
    }
    // Tested after all the reads, so the limits apply to the final values, whether they came from
    // the file or from the defaults. The numbers in the message are literal text and must be kept
    // in step with SEG_SIZE_MIN and SEG_BODY_MAX.
    if (out.familyId < 17 || out.segmentSize < SEG_SIZE_MIN || out.segmentSize > SEG_BODY_MAX) {
        error = "\"familyId\" must be 17 or more and \"segmentSize\" within 40..4036";
        return false;
    }
    if (root.contains("schema")) {
        std::string path = root.at("schema").is_string() ? root.at("schema").get<std::string>() : std::string();
        // Relative paths are taken from the scenario's folder, not the working directory:
        // "msgs.json" with baseDir "conf" becomes "conf/msgs.json". Absolute paths are used as
        // given.
        if (!path.empty() && path[0] != '/') {
            path = baseDir + "/" + path;
        }
        out.schema = std::make_shared<KivDbGen::MsgSchema>();
        if (!KivDbGen::LoadSchemaFile(path, *out.schema, error)) {
            error = "schema " + path + ": " + error;
            return false;
        }
    }
    // Must stay after the schema block: the records below receive out.schema, which is null until
    // that block has run.
    if (root.contains("records")) {
        const json &recs = root.at("records");
        if (!recs.is_object()) {
            error = "\"records\" must map message keys to records";
            return false;
        }
        for (auto it = recs.begin(); it != recs.end(); ++it) {
            uint64_t key = 0;
            if (!ParseKeyText(it.key(), key)) {
                error = "bad message key \"" + it.key() + "\"";
                return false;
            }
            // Indexing the map creates the entry before it is parsed. Keys are compared as
            // numbers, so "0x10" and "16" name the same entry, and the one handled later replaces
            // the earlier list because RecordsFromJson clears it first.
            if (!RecordsFromJson(it.value(), key, out.schema.get(), out.records[key], error)) {
                error = it.key() + ": " + error;
                return false;
            }
        }
    }
    // The name check runs first, so a misspelt member is reported by name before the script parser
    // sees the object.
    if (root.contains("amc") && (!KnownAmcMembers(root.at("amc"), error) || !AmcScriptFromJson(root.at("amc"), out.amc, error))) {
        return false;
    }
    for (const char *list : {"faults", "schedule"}) {
        if (!root.contains(list)) {
            continue;
        }
        if (!root.at(list).is_array()) {
            error = std::string("\"") + list + "\" must be an array";
            return false;
        }
        for (const json &item : root.at(list)) {
            bool ok = true;
            // The first letter tells the two lists apart, 'f' for "faults" and 's' for "schedule";
            // another list added to the loop would need a different test.
            if (list[0] == 'f') {
                // The entry is appended first and parsed in place, so a rejected one stays at the
                // end of the list while the whole parse returns false.
                out.faults.emplace_back();
                ok = KnownMembers(item, {"kind", "match", "key", "msgType", "ms", "times", "hex"}, "a fault", error) &&
                     FaultFromJson(item, out.faults.back(), error);
            } else {
                out.schedule.emplace_back();
                ok = KnownMembers(item, {"action", "atMs", "everyMs", "count", "key", "type", "modemId", "result",
                                         "moduleId", "almId", "hex"},
                                  "a schedule entry", error) &&
                     ScheduleFromJson(item, out.schedule.back(), error);
            }
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}
} // namespace

// Accepts the full 64-bit range, since message keys use all the upper bits for moduleId.
bool ParseKeyText(const std::string &text, uint64_t &key)
{
    return KivToolParse::ParseNumber(text, UINT64_MAX, key);
}

// Takes an unsigned number, a non-negative signed one or a numeric string. Strings let a scenario
// write keys in hex, which JSON numbers cannot express. Fractions, booleans, null and negative
// numbers return false, so 1.0 is refused although 1 is accepted.
bool NumberFromJson(const nlohmann::json &j, uint64_t &value)
{
    if (j.is_number_unsigned()) {
        value = j.get<uint64_t>();
        return true;
    }
    // Reached by integers the library stores as signed: negative ones from parsed text, or values
    // built in code from a signed type.
    if (j.is_number_integer()) {
        int64_t v = j.get<int64_t>();
        if (v < 0) {
            return false;
        }
        value = static_cast<uint64_t>(v);
        return true;
    }
    if (j.is_string()) {
        return ParseKeyText(j.get<std::string>(), value);
    }
    return false;
}

// Accepts one object or an array of them and replaces the previous content of records. An empty
// array is valid and gives an empty list. On failure the list still contains the entries read so
// far, including the rejected one.
bool RecordsFromJson(const nlohmann::json &j, uint64_t key, const KivDbGen::MsgSchema *schema,
                     std::vector<RecordSpec> &records, std::string &error)
{
    records.clear();
    if (j.is_object()) {
        records.emplace_back();
        return RecordFromJson(j, key, schema, records.back(), error);
    }
    if (!j.is_array()) {
        error = "records must be an object or an array of objects";
        return false;
    }
    for (const auto &item : j) {
        records.emplace_back();
        if (!RecordFromJson(item, key, schema, records.back(), error)) {
            return false;
        }
    }
    return true;
}

// Parses one fault. Only "kind" is required; a missing "match" becomes any, and other absent
// members keep the values already in fault, so callers normally pass a fresh FaultSpec.
bool FaultFromJson(const nlohmann::json &j, FaultSpec &fault, std::string &error)
{
    if (!j.is_object() || !j.contains("kind") || !j.at("kind").is_string() ||
        !KindFromText(j.at("kind").get<std::string>(), fault.kind)) {
        error = "a fault needs \"kind\": drop, delay, fail, garbage or noConfirm";
        return false;
    }
    std::string match = j.value("match", std::string("any"));
    if (!MatchFromText(match, fault.match)) {
        error = "a fault's \"match\" is query, setting, switch or any";
        return false;
    }
    // Recorded separately because 0 is a valid number for "key", so fault.key alone cannot show
    // whether the scenario gave one.
    fault.hasKey = j.contains("key");
    if (!Field(j, "key", ~0ULL, fault.key, error) || !FieldAs(j, "msgType", fault.msgType, error) ||
        !FieldAs(j, "ms", fault.delayMs, error) || !FieldAs(j, "times", fault.times, error) ||
        !HexField(j, "hex", fault.garbage, error)) {
        return false;
    }
    // A garbage fault must have something to send, so missing or empty "hex" is filled with 40
    // bytes of 0xA5.
    if (fault.kind == FaultSpec::Kind::GARBAGE && fault.garbage.empty()) {
        fault.garbage.assign(40, 0xA5);
    }
    return true;
}

// Parses one schedule entry: the action word first, then the numeric and hex members, which are
// read alike for every action. Absent members keep the defaults of item.
bool ScheduleFromJson(const nlohmann::json &j, ScheduleSpec &item, std::string &error)
{
    std::string action = j.is_object() ? j.value("action", std::string()) : std::string();
    if (action == "indication") {
        item.action = ScheduleSpec::Action::INDICATION;
    } else if (action == "notification") {
        item.action = ScheduleSpec::Action::NOTIFICATION;
    } else if (action == "raw") {
        item.action = ScheduleSpec::Action::RAW;
    } else {
        error = "a schedule entry needs \"action\": indication, notification or raw";
        return false;
    }
    // Field works on unsigned numbers, while modemId uses -1 for "not set". All ones stands in for
    // -1 during the read; the 0xFFFF limit means no accepted JSON number can collide with it. An
    // absent member therefore comes back as -1, and "modemId": 3 as 3.
    uint64_t modem = (item.modemId < 0) ? ~0ULL : static_cast<uint64_t>(item.modemId);
    bool ok = FieldAs(j, "atMs", item.atMs, error) && FieldAs(j, "everyMs", item.everyMs, error) &&
              FieldAs(j, "count", item.count, error) && Field(j, "key", ~0ULL, item.key, error) &&
              FieldAs(j, "type", item.msgType, error) && Field(j, "modemId", 0xFFFF, modem, error) &&
              FieldAs(j, "result", item.result, error) && FieldAs(j, "moduleId", item.moduleId, error) &&
              FieldAs(j, "almId", item.almId, error) && HexField(j, "hex", item.raw, error);
    if (!ok) {
        return false;
    }
    item.modemId = (modem == ~0ULL) ? -1 : static_cast<int32_t>(modem);
    // Only indications restrict the type. An entry without "type" passes because ScheduleSpec
    // starts with MSG_IND.
    if (item.action == ScheduleSpec::Action::INDICATION && item.msgType != MSG_IND && item.msgType != MSG_IND_ALT) {
        error = "an indication's \"type\" is 9 or 10";
        return false;
    }
    return true;
}

bool ParseScenario(const std::string &text, Scenario &out, std::string &error, const std::string &baseDir)
{
    // Reset first, so nothing from an earlier scenario survives, not even when the new text is
    // rejected.
    out = Scenario();
    // The last argument turns parse exceptions off; bad syntax yields a discarded value, tested
    // next.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        error = "the scenario is not valid JSON";
        return false;
    }
    // Wrong member types can make the JSON library throw while values are read; the catch turns
    // this into an ordinary error return.
    try {
        return ParseTop(root, out, error, baseDir);
    } catch (const std::exception &e) {
        error = std::string("bad scenario: ") + e.what();
        return false;
    }
}

bool LoadScenarioFile(const std::string &path, Scenario &out, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read scenario file " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    size_t slash = path.find_last_of('/');
    // The folder part of the path becomes the base for the schema: "conf/a.json" gives "conf" and
    // "a.json" gives ".". For "/a.json" it is empty, and joining with "/" in ParseTop still yields
    // a path under the root.
    std::string baseDir = (slash == std::string::npos) ? "." : path.substr(0, slash);
    if (!ParseScenario(text.str(), out, error, baseDir)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

} // namespace KivModemSim
