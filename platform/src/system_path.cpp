/*
 * Puts the directory from KIV_SYSROOT in front of a path, or returns the path unchanged when the
 * variable is unset or empty.
 */
#include "system_path.h"

#include <cstdlib>

std::string SystemPath(const std::string &fixed)
{
    const char *root = getenv("KIV_SYSROOT");
    if (root == nullptr || root[0] == '\0') {
        return fixed;
    }
    std::string prefix(root);
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    if (!fixed.empty() && fixed.front() != '/') {
        prefix.push_back('/');
    }
    return prefix + fixed;
}
