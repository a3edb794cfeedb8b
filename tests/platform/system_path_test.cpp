/*
 * Checks that SystemPath puts KIV_SYSROOT before a path, joins them with a single slash, and
 * treats an empty value like an unset one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "system_path.h"

TEST(SystemPath, PrefixesTheSysrootWhenSet)
{
    unsetenv("KIV_SYSROOT");
    EXPECT_EQ(SystemPath("/proc/getslice"), "/proc/getslice");
    setenv("KIV_SYSROOT", "/tmp/root/", 1);
    EXPECT_EQ(SystemPath("/proc/getslice"), "/tmp/root/proc/getslice");
    setenv("KIV_SYSROOT", "", 1);
    EXPECT_EQ(SystemPath("/dev/appvcomAMC"), "/dev/appvcomAMC");
    unsetenv("KIV_SYSROOT");
}
