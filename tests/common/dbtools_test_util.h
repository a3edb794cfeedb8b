/* Shared helpers of the dbtools tests: a scratch directory, files, and running the tools. */
#ifndef KIV_TESTS_DBTOOLS_TEST_UTIL_H
#define KIV_TESTS_DBTOOLS_TEST_UTIL_H

#include <fstream>
#include <string>
#include <vector>

#include "common/test_process.h"

namespace DbToolsTest {

class TempDir : public KivTestProcess::TempDir {
public:
    TempDir() : KivTestProcess::TempDir("kiv_dbtools") {}
    std::string File(const std::string &name) const { return Path() + "/" + name; }
};

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using KivTestProcess::ReadFile;
using RunResult = KivTestProcess::RunResult;

// Runs a program with stdin from a text, stdout and stderr into files.
inline RunResult RunTool(const std::vector<std::string> &argv, const std::string &input = "")
{
    return KivTestProcess::RunProgram(argv, input);
}

} // namespace DbToolsTest

#endif
