#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_SYSROOT_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_SYSROOT_H

#include <string>

namespace KivModemSim {

// The examples folder: share/kiv/examples beside an installed program, else the source tree's.
std::string FindExamplesDir();

// Puts the firmware files the service reads under sysroot: the scene configuration copied from
// examplesDir/chr_msg_group.xml and chr_msg.db built from examplesDir/messages.json, both in
// <sysroot>/vendor/modem/modem_fw/tool_chrcfg/.
bool InstallVendorFiles(const std::string &sysroot, const std::string &examplesDir, std::string &error);

// A new empty directory under $TMPDIR (or /tmp), and its removal with all it holds.
bool MakeTempSysroot(std::string &path, std::string &error);
void RemoveTree(const std::string &path);

} // namespace KivModemSim

#endif
