// kiv_modem_sim: the modem driver behind the family "kiv_genl", for running the service on Linux.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "modem_simulator.h"
#include "tools/common/kiv_tool_cli.h"
#include "sim_control_client.h"
#include "sim_sysroot.h"

namespace {
// Written in the signal handler and read in the wait loop of Run; volatile sig_atomic_t is the
// type the language allows for that.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

// --send: one command to a running simulator, its answer on stdout.
int SendCommand(const std::string &controlPath, const std::string &line)
{
    std::string answer;
    std::string error;
    // "-" stands for a simulator without a control socket, so there is nothing to connect to. The
    // default path cannot be used either: it hangs on the sysroot, and --send excludes --sysroot.
    if (controlPath.empty() || controlPath == "-") {
        fprintf(stderr, "kiv_modem_sim: --send needs --control PATH\n");
        return 1;
    }
    if (!KivModemSim::SendControlCommand(controlPath, line, 30000, answer, error)) {
        fprintf(stderr, "kiv_modem_sim: %s\n", error.c_str());
        return 2;
    }
    printf("%s\n", answer.c_str());
    // A plain text search, which relies on the answer being dumped without a space after the
    // colon, as RunControlLine does. The same words inside a JSON string do not match, because
    // their quotes are escaped there.
    return answer.find("\"ok\":true") != std::string::npos ? 0 : 1;
}

int Run(int argc, char **argv)
{
    CLI::App app {"kiv_modem_sim: a simulated modem driver; answers the service's kernel messages over a Unix datagram "
                  "socket (point $KIV_GENL_EMULATOR at it), keeps <sysroot>/proc/getslice current and serves "
                  "<sysroot>/dev/appvcomAMC. See tools/kiv_modem_sim/README.md."};
    // These exit codes restate the return values of Run and SendCommand, so a change to one needs
    // the other.
    KivToolCli::Describe(app, "kiv_modem_sim", "",
                         "0 stopped by SIGTERM or SIGINT; --make-sysroot done; --send answered \"ok\":true\n"
                         "1 bad arguments, the simulator could not start, or --send answered \"ok\":false\n"
                         "2 --send: no simulator at --control PATH");
    KivModemSim::SimConfig config;
    bool noAmc = false;
    bool quiet = false;
    bool exampleScenario = false;
    std::string makeSysroot;
    auto *sysrootOpt = app.add_option("--sysroot", config.sysroot, "directory standing for / (created when missing)")
                           ->type_name("DIR");
    auto *makeOpt = app.add_option("--make-sysroot", makeSysroot,
                                   "lay out DIR for the service (scene configuration and message database from "
                                   "the examples in ../share/kiv/examples beside this program) and exit")
                       ->type_name("DIR");
    makeOpt->excludes(sysrootOpt);
    auto *scenarioOpt =
        app.add_option("--scenario", config.scenarioPath, "scenario file (JSON)")->check(CLI::ExistingFile)->type_name("FILE");
    app.add_flag("--example-scenario", exampleScenario, "the examples' scenario.json")->excludes(scenarioOpt);
    app.add_option("--socket", config.emulatorPath, "emulator socket path (default <sysroot>/run/kiv_genl.sock)")
        ->type_name("PATH");
    app.add_option("--control", config.controlPath,
                   "control socket path (default <sysroot>/run/kiv_modem_sim.ctl, - for none)")
        ->type_name("PATH");
    app.add_flag("--no-amc", noAmc, "do not serve the AMC port");
    app.add_flag("-q,--quiet", quiet, "do not log every message on stderr");
    std::string sendLine;
    app.add_option("--send", sendLine,
                   "send one control command (a JSON object) to the simulator serving --control PATH, print its "
                   "answer and exit (1 when it answered \"ok\":false, 2 when not reached)")
        ->excludes(sysrootOpt)
        ->excludes(makeOpt)
        ->type_name("JSON");
    int parsed = KivToolCli::Parse(app, argc, argv);
    // Any value other than PARSED is already the exit status of the program.
    if (parsed != KivToolCli::PARSED) {
        return parsed;
    }
    // One of three options is enough, which a required() on a single option could not express, so
    // it is tested after parsing.
    if (makeSysroot.empty() && config.sysroot.empty() && sendLine.empty()) {
        return KivToolCli::UsageError("kiv_modem_sim", "give --sysroot DIR (or --make-sysroot DIR, or --send JSON)");
    }
    if (!sendLine.empty()) {
        return SendCommand(config.controlPath, sendLine);
    }
    std::string error;
    if (!makeSysroot.empty()) {
        if (!KivModemSim::MakeSysroot(makeSysroot, error)) {
            fprintf(stderr, "kiv_modem_sim: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    // Replaces scenarioPath without looking at it; the excludes above keeps --scenario and
    // --example-scenario from being given together.
    if (exampleScenario) {
        std::string examples = KivModemSim::FindExamplesDir();
        if (examples.empty()) {
            fprintf(stderr, "kiv_modem_sim: cannot find the examples (share/kiv/examples beside this program)\n");
            return 1;
        }
        config.scenarioPath = examples + "/scenario.json";
    }
    config.amc = !noAmc;
    config.verbose = !quiet;

    // Blocked until sigsuspend, so a signal cannot slip in between the check and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t waitMask;
    // Done before Start, since a new thread inherits the mask of its creator: threads started
    // later have both signals blocked too, which leaves them to the sigsuspend below. waitMask
    // receives the mask from before the block.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    KivModemSim::ModemSimulator sim;
    if (!sim.Start(config, error)) {
        fprintf(stderr, "kiv_modem_sim: %s\n", error.c_str());
        return 1;
    }
    // Scripts read these lines to find the sockets.
    printf("KIV_GENL_EMULATOR=%s\n", sim.GetEmulatorPath().c_str());
    printf("KIV_MODEM_SIM_CONTROL=%s\n", sim.GetControlPath().c_str());
    // Into a pipe or file stdout is fully buffered, so without the flush a waiting script would
    // see nothing until the simulator ends.
    fflush(stdout);
    // A parent may have started this program with the two signals blocked, and the saved mask
    // would then hold them. sigsuspend could not be woken by them if they stayed in it.
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    // A signal that came in during Start is still pending; sigsuspend lets it in, OnSignal sets
    // g_stop, and the loop ends at its next test. A wake-up by some other handled signal leaves
    // g_stop at 0 and waits again.
    while (g_stop == 0) {
        sigsuspend(&waitMask);
    }
    // The destructor calls Stop as well, but then finds m_running false and returns at once.
    sim.Stop();
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    // Catching here makes sure the stack is unwound, so the destructor of sim closes its sockets
    // even when an exception leaves Run.
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kiv_modem_sim: %s\n", e.what());
        return 1;
    } catch (...) {
        fprintf(stderr, "kiv_modem_sim: unexpected error\n");
        return 1;
    }
}
