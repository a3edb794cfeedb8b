// kivctl's global options: their parsing and checks, each error naming the option at fault.
#ifndef KIV_TOOLS_KIVCTL_OPTIONS_H
#define KIV_TOOLS_KIVCTL_OPTIONS_H

#include <cstdint>
#include <string>

#include "kivctl_requests.h"

namespace Kivctl {

constexpr double DEFAULT_WAIT_SECONDS = 10;

// As given on the command line.
struct GlobalOptions {
    std::string socketPath;
    std::string maskText; // empty: the command's default, else 1
    std::string formatText;
    std::string kitFlagText = "0000000000000000";
    std::string waitText; // empty: the command's default
    std::string countText; // empty: not given
    bool follow = false;
    bool pretty = false;
    bool json = false;
    bool verbose = false;
};

// Checked and converted.
struct Settings {
    uint32_t mask = 1;
    bool hasFormat = false;
    uint32_t format = 0;
    KitFlag kitFlag {};
    double waitSeconds = DEFAULT_WAIT_SECONDS; // 0: no limit
    int count = -1;                            // -1: not given
    bool pretty = false;
};

// SECONDS: a finite number, 0 or more (0: no limit); no inf, nan or sign.
bool ParseSeconds(const std::string &text, double &seconds);
// defaultMask < 0: 1; follows: the command runs without limit unless --wait is given;
// terminal: whether stdout is one (the human form is the default there).
bool CheckOptions(const GlobalOptions &options, int64_t defaultMask, bool follows, bool terminal, Settings &settings,
                  std::string &error);

} // namespace Kivctl

#endif
