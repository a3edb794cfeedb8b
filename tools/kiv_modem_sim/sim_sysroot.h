#ifndef KIV_TOOLS_KIV_MODEM_SIM_SIM_SYSROOT_H
#define KIV_TOOLS_KIV_MODEM_SIM_SIM_SYSROOT_H

#include <string>

namespace KivModemSim {

// The examples folder: ../share/kiv/examples beside the running program (an install prefix or
// the build tree); empty when missing.
std::string FindExamplesDir();

// Puts the firmware files the service reads under sysroot: the scene configuration copied from
// examplesDir/chr_msg_group.xml and chr_msg.db built from examplesDir/messages.json, both in
// <sysroot>/vendor/modem/modem_fw/tool_chrcfg/.
bool InstallVendorFiles(const std::string &sysroot, const std::string &examplesDir, std::string &error);

// kiv_modem_sim --make-sysroot: creates sysroot when missing and installs the examples' files.
bool MakeSysroot(const std::string &sysroot, std::string &error);

} // namespace KivModemSim

#endif
