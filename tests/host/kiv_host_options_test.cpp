// kiv_host's command line.
#include <gtest/gtest.h>

#include "host/kiv_host_options.h"

namespace {
// The rows fill these fields by position, so a new field belongs at the end with a default, or
// each row has to change. The defaults of the last two are the values expected when the command
// line does not set them, which lets most rows stop at error.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    bool ok;
    std::string driver;
    std::string socket;
    bool simulate;
    std::string scenario;
    bool help;
    std::string error;
    size_t maxConnections = 256;
    bool batch = true;
};

class HostOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(HostOptions, Parse)
{
    const OptionCase &c = GetParam();
    KivHostOptions options;
    std::string error;
    ASSERT_EQ(ParseKivHostOptions(c.args, options, error), c.ok) << error;
    // Checked for successful rows too: their expected error is empty, so a parse that succeeds
    // must not leave a message.
    EXPECT_EQ(error, c.error);
    // After a refused command line the options are not compared, so the test promises nothing
    // about their contents.
    if (!c.ok) {
        return;
    }
    EXPECT_EQ(options.driverPath, c.driver);
    EXPECT_EQ(options.socketPath, c.socket);
    EXPECT_EQ(options.simulate, c.simulate);
    EXPECT_EQ(options.scenarioPath, c.scenario);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.maxConnections, c.maxConnections);
    EXPECT_EQ(options.batchScheduling, c.batch);
}

// For --max-connections, a zero, trailing text as in "12x" and a missing value all get the same
// range message. A repeated --sched is legal and the last one wins, so normal followed by batch
// expects true. The name of each row becomes part of the test name, so it must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Service, HostOptions,
    ::testing::Values(
        OptionCase {"defaults", {}, true, "", "", false, "", false, ""},
        OptionCase {"all", {"--driver", "/d.so", "--socket", "/s", "--simulate", "--scenario", "/x.json"}, true, "/d.so",
                    "/s", true, "/x.json", false, ""},
        OptionCase {"help", {"--help"}, true, "", "", false, "", true, ""},
        OptionCase {"unknown", {"--nope"}, false, "", "", false, "", false, "unknown option --nope"},
        OptionCase {"missing_value", {"--socket"}, false, "", "", false, "", false, "--socket needs a value"},
        OptionCase {"empty_value", {"--driver", ""}, false, "", "", false, "", false, "--driver needs a value"},
        OptionCase {"max_connections", {"--max-connections", "3"}, true, "", "", false, "", false, "", 3},
        OptionCase {"max_connections_zero", {"--max-connections", "0"}, false, "", "", false, "", false,
                    "--max-connections needs a number from 1 to 65536"},
        OptionCase {"max_connections_text", {"--max-connections", "12x"}, false, "", "", false, "", false,
                    "--max-connections needs a number from 1 to 65536"},
        OptionCase {"max_connections_missing", {"--max-connections"}, false, "", "", false, "", false,
                    "--max-connections needs a number from 1 to 65536"},
        OptionCase {"sched_normal", {"--sched", "normal"}, true, "", "", false, "", false, "", 256, false},
        OptionCase {"sched_batch", {"--sched", "normal", "--sched", "batch"}, true, "", "", false, "", false, "", 256,
                    true},
        OptionCase {"sched_other", {"--sched", "fifo"}, false, "", "", false, "", false, "--sched needs batch or normal"},
        OptionCase {"sched_missing", {"--sched"}, false, "", "", false, "", false, "--sched needs batch or normal"},
        OptionCase {"scenario_alone", {"--scenario", "/x.json"}, false, "", "", false, "", false,
                    "--scenario needs --simulate"}),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

TEST(HostUsage, NamesEveryFlag)
{
    std::string usage = KivHostUsage();
    // SIGTERM is no option; it is in the list so that the usage text has to mention the signal as
    // well. The search is for plain substrings, so the order and layout of the text are free.
    for (const char *flag : {"--driver", "--socket", "--max-connections", "--sched", "--simulate", "--scenario", "--help", "SIGTERM"}) {
        EXPECT_NE(usage.find(flag), std::string::npos) << flag;
    }
}
} // namespace
