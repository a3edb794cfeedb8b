// A temporary sysroot with the sample scene configuration and message database.
#ifndef KIV_TESTS_ENGINE_ENGINE_SYSROOT_UTIL_H
#define KIV_TESTS_ENGINE_ENGINE_SYSROOT_UTIL_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/kiv_dbgen/kiv_dbgen.h"

namespace KivEngineTest {

// Builds a throwaway directory tree under /tmp, fills it on request and points KIV_SYSROOT at it
// until the object is destroyed. The variable belongs to the whole process and the destructor
// unsets it, so two objects should not overlap in life.
class Sysroot {
public:
    static constexpr const char *CONFIG_DIR = "/vendor/modem/modem_fw/tool_chrcfg";

    // withConfig / withDb: copy the sample configuration, build the sample database.
    Sysroot(bool withConfig, bool withDb)
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kiv_engine_root_XXXXXX";
        const char *made = mkdtemp(tmpl);
        m_dir = made ? made : "";
        std::string path = m_dir;
        // mkdir creates one level at a time, so parents come before their children.
        for (const char *part : {"/vendor", "/vendor/modem", "/vendor/modem/modem_fw", CONFIG_DIR, "/proc"}) {
            mkdir((m_dir + part).c_str(), 0755);
        }
        (void)path;
        if (withConfig) {
            std::ifstream in(std::string(KIV_EXAMPLES_DIR) + "/chr_msg_group.xml");
            std::ofstream out(ConfigPath());
            out << in.rdbuf();
        }
        if (withDb) {
            // A failed build does not throw; callers check DbOk and read Error.
            m_dbOk = KivDbGen::BuildDatabase(std::string(KIV_EXAMPLES_DIR) + "/messages.json", DbPath(), m_error);
        }
        setenv("KIV_SYSROOT", m_dir.c_str(), 1);
    }
    ~Sysroot()
    {
        unsetenv("KIV_SYSROOT");
        if (!m_dir.empty()) {
            // FTW_DEPTH visits contents before their directory, which remove needs to be empty;
            // FTW_PHYS keeps the walk from following symbolic links.
            nftw(m_dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    const std::string &Dir() const { return m_dir; }
    std::string ConfigPath() const { return m_dir + CONFIG_DIR + "/chr_msg_group.xml"; }
    std::string DbPath() const { return m_dir + CONFIG_DIR + "/chr_msg.db"; }
    bool DbOk() const { return m_dbOk; }
    const std::string &Error() const { return m_error; }

private:
    static int Remove(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

    std::string m_dir;
    bool m_dbOk = false;
    std::string m_error;
};

} // namespace KivEngineTest

#endif
