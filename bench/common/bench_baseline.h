// The same workload against an older build of kiv_host in the same run: scripts/bench
// --baseline REV installs REV and hands its bin folder in $KIV_BENCH_BASELINE_BIN and its name in
// $KIV_BENCH_BASELINE_REV. A benchmark measures the current host and the baseline's in turn
// (Alternate) and prints one row per figure: the current value, the baseline's as the
// reference, their ratio run by run. What cannot be measured on the baseline gets a NOTE line
// saying why instead of a row.
#ifndef KIV_BENCH_COMMON_BENCH_BASELINE_H
#define KIV_BENCH_COMMON_BENCH_BASELINE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_figure.h"
#include "bench_process.h"

namespace KivBench {

// The baseline's kiv_host, or empty when no baseline was asked for.
inline std::string BaselineHostPath()
{
    const char *dir = getenv("KIV_BENCH_BASELINE_BIN");
    if (dir == nullptr || *dir == '\0') {
        return "";
    }
    return std::string(dir) + "/kiv_host";
}

inline std::string BaselineName()
{
    const char *rev = getenv("KIV_BENCH_BASELINE_REV");
    return (rev == nullptr || *rev == '\0') ? std::string("the baseline") : std::string(rev);
}

inline void PrintNote(const std::string &text)
{
    printf("NOTE|%s\n", text.c_str());
    fflush(stdout);
}

// What `program --help` prints on stdout (bounded: a program that does not stop is killed).
inline std::string HelpText(const std::string &program)
{
    char tmpl[] = "/tmp/kiv_bench_help_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        return "";
    }
    unlink(tmpl);
    pid_t pid = Spawn({program, "--help"}, fd, "/dev/null");
    int status = 0;
    for (int i = 0; pid > 0 && i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        usleep(50000);
    }
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string text;
    char buf[4096];
    ssize_t got = 0;
    while ((got = pread(fd, buf, sizeof(buf), static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// The baseline's kiv_host when one was asked for and its --help names every option the
// benchmark starts it with; otherwise empty, with a note why (once) when one was asked for.
inline std::string UsableBaselineHost(const std::vector<std::string> &options)
{
    std::string host = BaselineHostPath();
    if (host.empty()) {
        return "";
    }
    if (access(host.c_str(), X_OK) != 0) {
        PrintNote("no baseline rows: " + host + " is not an executable");
        return "";
    }
    std::string help = HelpText(host);
    for (const auto &option : options) {
        if (help.find(option) == std::string::npos) {
            PrintNote("no baseline rows: the kiv_host of " + BaselineName() + " has no " + option + " option");
            return "";
        }
    }
    return host;
}

// Runs one measurement of the current host and one of the baseline's, in the order swapped at
// every call, so a load that comes and goes weighs on both alike.
template <typename Current, typename Baseline>
void Alternate(int &turn, Current current, Baseline baseline)
{
    if (turn++ % 2 == 0) {
        current();
        baseline();
    } else {
        baseline();
        current();
    }
}

// Figures of the current host beside the baseline's, run by run, by row name.
class BaselineTable {
public:
    // The two figures of one run, added each when measured (the n-th of each make a pair).
    void AddCurrent(const std::string &name, double value) { m_rows[name].current.push_back(value); }
    void AddBaseline(const std::string &name, double value) { m_rows[name].baseline.push_back(value); }
    // Rows only when every baseline measurement worked: no row from part of the runs.
    void Drop() { m_dropped = true; }
    // A row whose target is a least ratio current / baseline ("≥ 4x the baseline").
    void SetTarget(const std::string &name, double leastRatio) { m_rows[name].leastRatio = leastRatio; }

    // One row per figure: "<name><build> vs <baseline>", numbers in `format`, the ratio as "%.2fx".
    void Print(const char *format, const std::string &build = "") const
    {
        for (const auto &entry : m_rows) {
            const Row &row = entry.second;
            if (m_dropped || row.current.empty() || row.baseline.empty()) {
                continue;
            }
            Spread ratio = SpreadOf(Ratios(row.current, row.baseline));
            std::string name = entry.first + build + " vs " + BaselineName() + " (" + std::to_string(row.current.size()) +
                               " runs)";
            std::string reference = BaselineName() + " " + SpreadText(SpreadOf(row.baseline), format);
            if (row.leastRatio > 0) {
                char target[64];
                snprintf(target, sizeof(target), ">= %gx the baseline", row.leastRatio);
                PrintFigure(name, SpreadText(SpreadOf(row.current), format), reference,
                            SpreadText(ratio, "%.2fx"), target, ratio.median >= row.leastRatio);
            } else {
                PrintInfo(name, SpreadText(SpreadOf(row.current), format), reference, SpreadText(ratio, "%.2fx"));
            }
        }
    }

private:
    struct Row {
        std::vector<double> current;
        std::vector<double> baseline;
        double leastRatio = 0;
    };
    std::map<std::string, Row> m_rows;
    bool m_dropped = false;
};

} // namespace KivBench

#endif
