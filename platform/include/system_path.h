#ifndef KIV_PLATFORM_SYSTEM_PATH_H
#define KIV_PLATFORM_SYSTEM_PATH_H

#include <string>

// A fixed system path of the service, under $KIV_SYSROOT when that is set.
std::string SystemPath(const std::string &fixed);

#endif
