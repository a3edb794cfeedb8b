// Every program's command line alike: --help and --version in one style, usage errors exit 1
// naming what is wrong, an unknown option reported before any missing one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
struct Program {
    const char *name;
    const char *path;
};

// The help, version and unknown option tests loop over this table, so a program added here is held
// to the same style. The paths are macros that the build has to define.
const Program kPrograms[] = {
    {"kiv_host", KIV_HOST_EXE},           {"kivctl", KIVCTL_EXE},       {"kiv_modem_sim", KIV_MODEM_SIM_EXE},
    {"kiv_dbgen", KIV_DBGEN_EXE},         {"kiv_decode", KIV_DECODE_EXE},
};

struct RunResult {
    // Stays -1 unless the program exited by itself, so a crash cannot pass for an exit code.
    int status = -1;
    std::string out;
    std::string err;
};

// Returns an empty string when the file cannot be opened. The file is removed afterwards because
// the next run uses the same name.
std::string Slurp(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (f != nullptr) {
        char buf[512];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            text.append(buf, n);
        }
        fclose(f);
    }
    (void)unlink(path.c_str());
    return text;
}

// Runs the program through the shell and returns its exit code and both output streams, each
// caught in a file.
RunResult RunProgram(const char *path, const std::vector<std::string> &args)
{
    // The process id keeps test processes running side by side from overwriting each other's
    // files.
    std::string base = testing::TempDir() + "/programs_cli_" + std::to_string(getpid());
    // A program that goes on running instead of exiting is stopped after 20 seconds. timeout then
    // exits with 124, so the status check fails and the test does not hang.
    std::string cmd = std::string("timeout 20 ") + path;
    for (const std::string &a : args) {
        // Quoted so that spaces and shell characters reach the program unchanged; an argument must
        // therefore not contain a single quote itself.
        cmd += " '" + a + "'";
    }
    // With stdin at /dev/null, a program that reads input sees its end at once.
    cmd += " </dev/null >" + base + ".out 2>" + base + ".err";
    RunResult r;
    int raw = system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(base + ".out");
    r.err = Slurp(base + ".err");
    return r;
}

TEST(ProgramsCli, HelpInOneStyle)
{
    for (const Program &p : kPrograms) {
        RunResult r = RunProgram(p.path, {"--help"});
        std::string name = p.name;
        EXPECT_EQ(r.status, 0) << name;
        // rfind with position 0 looks only at the start, so this tests for a prefix.
        EXPECT_EQ(r.out.rfind(name + ": ", 0), 0u) << r.out;
        for (const std::string &text : {"Usage: " + name + " [OPTIONS]", std::string("  --version "),
                                        std::string("\nExit status:\n  0 "), std::string("\n  1 bad arguments")}) {
            EXPECT_NE(r.out.find(text), std::string::npos) << name << ": " << text << "\n" << r.out;
        }
        // The program's name, never the path it was started by.
        EXPECT_EQ(r.out.find(p.path), std::string::npos) << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

TEST(ProgramsCli, VersionInOneStyle)
{
    for (const Program &p : kPrograms) {
        RunResult r = RunProgram(p.path, {"--version"});
        EXPECT_EQ(r.status, 0) << p.name;
        EXPECT_EQ(r.out, std::string(p.name) + " 1.0.0\n");
        EXPECT_EQ(r.err, "") << p.name;
    }
}

// No program asked for something required here, so an unknown option is the first error.
TEST(ProgramsCli, UnknownOptionExitsOneNamingIt)
{
    for (const Program &p : kPrograms) {
        RunResult r = RunProgram(p.path, {"--bogus"});
        std::string name = p.name;
        EXPECT_EQ(r.status, 1) << name;
        // Compares the whole of stderr: the reason, then the pointer to --help, and nothing else.
        EXPECT_EQ(r.err, name + ": unknown option --bogus\n" + name + ": see " + name + " --help\n") << name;
        EXPECT_EQ(r.out, "") << name;
    }
}

TEST(ProgramsCli, UsageErrorsExitOneWithTheirReason)
{
    struct Case {
        const char *name;
        const char *path;
        std::vector<std::string> args;
        const char *firstLine;
    };
    // The two kiv_decode cases belong together: both lack --db, but with --nope present the
    // unknown option has to be the one reported.
    const Case cases[] = {
        {"decode_missing_db", KIV_DECODE_EXE, {"--key", "1", "--filter"}, "kiv_decode: --db is required"},
        {"decode_unknown_before_missing_db", KIV_DECODE_EXE, {"--key", "1", "--nope"}, "kiv_decode: unknown option --nope"},
        {"dbgen_no_schema", KIV_DBGEN_EXE, {"--check"}, "kiv_dbgen: give a schema file (or --dump DB); see --help"},
        {"dbgen_value_missing", KIV_DBGEN_EXE, {"--dump"}, "kiv_dbgen: --dump needs a value (DB)"},
        {"sim_no_sysroot", KIV_MODEM_SIM_EXE, {"--no-amc"}, "kiv_modem_sim: give --sysroot DIR (or --make-sysroot DIR, or --send JSON)"},
        {"sim_conflict", KIV_MODEM_SIM_EXE, {"--sysroot", "/tmp", "--make-sysroot", "/tmp"},
         "kiv_modem_sim: --sysroot excludes --make-sysroot"},
        {"host_value_missing", KIV_HOST_EXE, {"--socket"}, "kiv_host: --socket needs a value"},
        {"host_stray_argument", KIV_HOST_EXE, {"extra"}, "kiv_host: unexpected argument extra"},
        {"kivctl_no_command", KIVCTL_EXE, {}, "kivctl: a COMMAND is required (listed in --help)"},
        {"kivctl_value_missing", KIVCTL_EXE, {"version", "--mask"}, "kivctl: --mask needs a value (NUMBER)"},
    };
    for (const Case &c : cases) {
        RunResult r = RunProgram(c.path, c.args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        // Only the first line is compared, so a hint may follow it. Without a line break, find
        // returns npos and substr takes the whole text.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << c.name;
    }
}
} // namespace
