/*
 * Turns the "amc" object of a scenario into an AmcScript and picks from that script the bytes to
 * answer one write with. AmcScriptFromJson checks and fills the script; AmcAnswer only reads it,
 * trying the replies in array order before the echo.
 */
#include "sim_amc_port.h"

#include <algorithm>

#include "sim_wire.h"

namespace KivModemSim {
namespace {
bool HexField(const nlohmann::json &j, const char *name, std::vector<uint8_t> &out, std::string &error)
{
    if (!j.contains(name) || !j.at(name).is_string() || !FromHex(j.at(name).get<std::string>(), out)) {
        error = std::string("an amc reply needs \"") + name + "\" as hex";
        return false;
    }
    return true;
}
} // namespace

bool AmcScriptFromJson(const nlohmann::json &j, AmcScript &out, std::string &error)
{
    if (!j.is_object()) {
        error = "\"amc\" must be an object";
        return false;
    }
    if (j.contains("echo")) {
        if (!j.at("echo").is_boolean()) {
            error = "\"amc\".\"echo\" must be true or false";
            return false;
        }
        out.echo = j.at("echo").get<bool>();
    }
    if (!j.contains("replies")) {
        return true;
    }
    if (!j.at("replies").is_array()) {
        error = "\"amc\".\"replies\" must be an array";
        return false;
    }
    for (const auto &item : j.at("replies")) {
        std::vector<uint8_t> match;
        std::vector<uint8_t> reply;
        if (!item.is_object() || !HexField(item, "match", match, error) || !HexField(item, "reply", reply, error)) {
            // HexField has set its own error for a bad field, so this text is for an item that is
            // no object. It relies on error being empty on entry.
            if (error.empty()) {
                error = "an amc reply must be an object";
            }
            return false;
        }
        out.replies.emplace_back(std::move(match), std::move(reply));
    }
    return true;
}

std::vector<uint8_t> AmcAnswer(const AmcScript &script, const uint8_t *data, size_t len)
{
    for (const auto &entry : script.replies) {
        const auto &match = entry.first;
        // The length test comes first, since std::equal would otherwise read past data. A match of
        // 41 54 fits the write 41 54 0D but not a lone 41.
        if (match.size() <= len && std::equal(match.begin(), match.end(), data)) {
            return entry.second;
        }
    }
    if (script.echo) {
        return std::vector<uint8_t>(data, data + len);
    }
    return {};
}

} // namespace KivModemSim
