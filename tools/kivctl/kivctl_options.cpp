/*
 * Turns the option texts into checked Settings, stopping at the first bad one with a message that
 * quotes it. Settings are filled in as the checks proceed, so after a false return they may be
 * half set and must not be used.
 */
#include "kivctl_options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace Kivctl {

bool ParseSeconds(const std::string &text, double &seconds)
{
    // strtod alone would accept leading blanks, a sign, "inf" and "nan"; demanding a digit or a
    // dot first rules these out.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        return false;
    }
    // Without this strtod would read "0x10" as hexadecimal 16.
    if (text.size() > 1 && (text[1] == 'x' || text[1] == 'X')) {
        return false;
    }
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Refuses trailing text such as "5s", a lone ".", and "1e999", which overflows to infinity.
    if (end == nullptr || *end != '\0' || !std::isfinite(value) || value < 0) {
        return false;
    }
    seconds = value;
    return true;
}

bool CheckOptions(const GlobalOptions &options, int64_t defaultMask, bool follows, bool terminal, Settings &settings,
                  std::string &error)
{
    uint64_t v = 0;
    std::string maskText = options.maskText.empty() ? std::to_string(defaultMask >= 0 ? defaultMask : 1)
                                                    : options.maskText;
    if (!ParseNumber(maskText, UINT32_MAX, v)) {
        error = "invalid --mask (a NUMBER, 0 to 4294967295): " + options.maskText;
        return false;
    }
    settings.mask = static_cast<uint32_t>(v);
    settings.hasFormat = !options.formatText.empty();
    if (settings.hasFormat && !ParseNumber(options.formatText, UINT32_MAX, v)) {
        error = "invalid --format (a NUMBER, 0 to 4294967295): " + options.formatText;
        return false;
    }
    // Without --format, v still holds the mask, so it must not be taken.
    settings.format = settings.hasFormat ? static_cast<uint32_t>(v) : 0;
    if (!ParseKitFlag(options.kitFlagText, settings.kitFlag)) {
        error = "invalid --kit-flag (HEX of 8 bytes): " + options.kitFlagText;
        return false;
    }
    // The default goes in first and a given --wait replaces it, so even a command that normally
    // follows can be limited.
    settings.waitSeconds = follows ? 0 : DEFAULT_WAIT_SECONDS;
    if (!options.waitText.empty() && !ParseSeconds(options.waitText, settings.waitSeconds)) {
        error = "invalid --wait (SECONDS, 0 or more, e.g. 2.5): " + options.waitText;
        return false;
    }
    // "--follow --wait 0" is accepted because both mean no limit; "--follow --wait 5" contradicts
    // itself.
    if (options.follow) {
        if (!options.waitText.empty() && settings.waitSeconds != 0) {
            error = "--follow takes no --wait limit: " + options.waitText;
            return false;
        }
        settings.waitSeconds = 0;
    }
    // The INT32_MAX bound keeps the cast from producing a negative count, which would read as "not
    // given".
    if (!options.countText.empty()) {
        if (!ParseNumber(options.countText, INT32_MAX, v)) {
            error = "invalid --count (a NUMBER, 0 to 2147483647): " + options.countText;
            return false;
        }
        settings.count = static_cast<int>(v);
    }
    settings.pretty = options.pretty || (terminal && !options.json);
    return true;
}

} // namespace Kivctl
