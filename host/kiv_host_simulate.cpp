#include "host/kiv_host_simulate.h"

#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "modem_simulator.h"
#include "tools/kiv_dbgen/kiv_dbgen.h"

namespace {
constexpr const char *CONFIG_DIR = "/vendor/modem/modem_fw/tool_chrcfg";

std::unique_ptr<KivModemSim::ModemSimulator> g_sim;
std::string g_sysroot;

bool IsFile(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The examples next to an installed host, else those of the source tree it was built from.
std::string FindExamplesDir()
{
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string installed = exe.substr(0, exe.find_last_of('/')) + "/../share/kiv/examples";
        if (IsFile(installed + "/scenario.json")) {
            return installed;
        }
    }
#ifdef KIV_SOURCE_EXAMPLES_DIR
    if (IsFile(std::string(KIV_SOURCE_EXAMPLES_DIR) + "/scenario.json")) {
        return KIV_SOURCE_EXAMPLES_DIR;
    }
#endif
    return std::string();
}

bool CopyFile(const std::string &from, const std::string &to, std::string &error)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        error = "cannot copy " + from + " to " + to;
        return false;
    }
    out << in.rdbuf();
    out.close();
    if (!out) {
        error = "cannot write " + to;
        return false;
    }
    return true;
}

bool MakeConfigDir(const std::string &root, std::string &error)
{
    std::string path = root;
    std::string rest = CONFIG_DIR;
    size_t at = 1;
    while (at <= rest.size()) {
        size_t next = rest.find('/', at);
        path = root + rest.substr(0, next);
        if (mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
            error = "cannot create " + path + ": " + strerror(errno);
            return false;
        }
        if (next == std::string::npos) {
            break;
        }
        at = next + 1;
    }
    return true;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void RemoveSysroot()
{
    if (!g_sysroot.empty()) {
        nftw(g_sysroot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        g_sysroot.clear();
    }
}

bool PrepareFiles(const std::string &examples, std::string &error)
{
    std::string dir = g_sysroot + CONFIG_DIR;
    if (!MakeConfigDir(g_sysroot, error) ||
        !CopyFile(examples + "/chr_msg_group.xml", dir + "/chr_msg_group.xml", error)) {
        return false;
    }
    std::string dbError;
    if (!KivDbGen::BuildDatabase(examples + "/messages.json", dir + "/chr_msg.db", dbError)) {
        error = "cannot build the message database: " + dbError;
        return false;
    }
    return true;
}
} // namespace

bool StartHostSimulation(const std::string &scenarioPath, std::string &error)
{
    if (g_sim != nullptr) {
        error = "simulation already started";
        return false;
    }
    std::string examples = FindExamplesDir();
    if (examples.empty()) {
        error = "cannot find the examples (scenario.json, chr_msg_group.xml, messages.json)";
        return false;
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string((tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp") + "/kiv_sim_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error = std::string("cannot create a temporary sysroot: ") + strerror(errno);
        return false;
    }
    g_sysroot = name.data();
    KivModemSim::SimConfig config;
    config.sysroot = g_sysroot;
    config.scenarioPath = scenarioPath.empty() ? examples + "/scenario.json" : scenarioPath;
    config.verbose = getenv("KIV_MODEM_SIM_VERBOSE") != nullptr;
    g_sim = std::make_unique<KivModemSim::ModemSimulator>();
    if (!PrepareFiles(examples, error) || !g_sim->Start(config, error)) {
        g_sim.reset();
        RemoveSysroot();
        return false;
    }
    setenv("KIV_SYSROOT", g_sysroot.c_str(), 1);
    setenv("KIV_GENL_EMULATOR", g_sim->GetEmulatorPath().c_str(), 1);
    setenv("KIV_MODEM_SIM_CONTROL", g_sim->GetControlPath().c_str(), 1);
    fprintf(stderr, "kiv_host: simulation on sysroot %s, control socket %s\n", g_sysroot.c_str(),
            g_sim->GetControlPath().c_str());
    return true;
}

void StopHostSimulation()
{
    if (g_sim == nullptr) {
        return;
    }
    g_sim->Stop();
    g_sim.reset();
    RemoveSysroot();
    unsetenv("KIV_GENL_EMULATOR");
    unsetenv("KIV_SYSROOT");
    unsetenv("KIV_MODEM_SIM_CONTROL");
}
