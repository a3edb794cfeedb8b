/*
 * Prepares a folder tree with the firmware configuration files the service reads. MakeSysroot
 * finds the examples relative to the running program, creates the top folder and hands over to
 * InstallVendorFiles, which makes the subfolders, copies the XML and builds the message database.
 * Each step stops at the first failure with a text in error, and what was already created stays in
 * place.
 */
#include "sim_sysroot.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/kiv_dbgen/kiv_dbgen.h"

namespace KivModemSim {
namespace {
// The leading slash matters: this is appended directly to the sysroot, and MakeDirs starts its
// scan just past it.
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
    // Inserting an empty stream buffer sets the fail bit, so an empty source file is reported as a
    // write failure.
    out << in.rdbuf();
    // Closing flushes the buffered rest, so the check has to come afterwards to notice a full
    // disk.
    out.close();
    if (!out) {
        error = "cannot write " + to;
        return false;
    }
    return true;
}

// Creates each level of rel under root, parents first: "/a/b" makes root/a, then root/a/b. root
// itself must exist. Levels already present are accepted, so it can be run again on the same tree.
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
} // namespace

std::string FindExamplesDir()
{
    char self[PATH_MAX] = {0};
    // readlink adds no terminator and returns the length, which is what the string below is built
    // from.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string exe(self, static_cast<size_t>(n));
    // A program at /opt/x/bin/sim gives /opt/x/bin/../share/kiv/examples. Only scenario.json is
    // tested for; the other example files are first touched when they are installed.
    std::string dir = exe.substr(0, exe.find_last_of('/')) + "/../share/kiv/examples";
    return IsFile(dir + "/scenario.json") ? dir : std::string();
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

bool MakeSysroot(const std::string &sysroot, std::string &error)
{
    // Looked up before anything is created, so a missing examples folder leaves no empty sysroot
    // behind.
    std::string examples = FindExamplesDir();
    if (examples.empty()) {
        error = "cannot find the examples (share/kiv/examples beside this program)";
        return false;
    }
    if (sysroot.empty() || (mkdir(sysroot.c_str(), 0750) != 0 && errno != EEXIST)) {
        error = "cannot create the sysroot " + sysroot + (sysroot.empty() ? "" : std::string(": ") + strerror(errno));
        return false;
    }
    return InstallVendorFiles(sysroot, examples, error);
}

} // namespace KivModemSim
