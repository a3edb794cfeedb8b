#include "sim_sysroot.h"

#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "tools/kiv_dbgen/kiv_dbgen.h"

namespace KivModemSim {
namespace {
constexpr const char *CONFIG_DIR = "/vendor/modem/modem_fw/tool_chrcfg";

bool IsFile(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

bool MakeDirs(const std::string &root, const std::string &rel, std::string &error)
{
    for (size_t at = 1; at <= rel.size(); ++at) {
        if (at == rel.size() || rel[at] == '/') {
            std::string path = root + rel.substr(0, at);
            if (mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
                error = "cannot create " + path + ": " + strerror(errno);
                return false;
            }
        }
    }
    return true;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}
} // namespace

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

bool InstallVendorFiles(const std::string &sysroot, const std::string &examplesDir, std::string &error)
{
    std::string dir = sysroot + CONFIG_DIR;
    if (!MakeDirs(sysroot, CONFIG_DIR, error) ||
        !CopyFile(examplesDir + "/chr_msg_group.xml", dir + "/chr_msg_group.xml", error)) {
        return false;
    }
    std::string dbError;
    if (!KivDbGen::BuildDatabase(examplesDir + "/messages.json", dir + "/chr_msg.db", dbError)) {
        error = "cannot build the message database: " + dbError;
        return false;
    }
    return true;
}

bool MakeTempSysroot(std::string &path, std::string &error)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string((tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp") + "/kiv_sim_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error = std::string("cannot create a temporary sysroot: ") + strerror(errno);
        return false;
    }
    path = name.data();
    return true;
}

void RemoveTree(const std::string &path)
{
    if (!path.empty()) {
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

} // namespace KivModemSim
