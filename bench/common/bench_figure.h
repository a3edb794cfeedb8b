// The rows of the closing table of scripts/bench. A benchmark prints one line per figure,
//   FIGURE|<figure name>|<figure>|<reference>|<ratio>|<target>|<met>
// and scripts/bench gathers every such line of every benchmark into one table.
#ifndef KIV_BENCH_COMMON_BENCH_FIGURE_H
#define KIV_BENCH_COMMON_BENCH_FIGURE_H

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace KivBench {

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread SpreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.median = (n % 2 == 1) ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// Pins the calling thread to the client side's (0) or the service side's (1) CPU of
// $KIV_BENCH_CPUS="A,B" (scripts/bench sets it for the pinned runs); does nothing without it.
inline void PinThisThread(int side)
{
    const char *cpus = getenv("KIV_BENCH_CPUS");
    int a = -1;
    int b = -1;
    if (cpus == nullptr || sscanf(cpus, "%d,%d", &a, &b) != 2) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(side == 0 ? a : b, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// "median (min-max)" with the given printf format for each number.
inline std::string SpreadText(const Spread &s, const char *format)
{
    char m[64];
    char lo[64];
    char hi[64];
    snprintf(m, sizeof(m), format, s.median);
    snprintf(lo, sizeof(lo), format, s.min);
    snprintf(hi, sizeof(hi), format, s.max);
    return std::string(m) + " (" + lo + "-" + hi + ")";
}

// The placement the figures were taken with, from $KIV_BENCH_PLACEMENT (scripts/bench sets it).
inline std::string Placement()
{
    const char *p = getenv("KIV_BENCH_PLACEMENT");
    return (p == nullptr || *p == '\0') ? std::string("unpinned") : std::string(p);
}

// A row taken with the given placement (a benchmark that places its own threads names it).
inline void PrintFigureAt(const std::string &placement, const std::string &name, const std::string &figure,
                          const std::string &reference, const std::string &ratio, const std::string &target, bool met)
{
    printf("FIGURE|%s, %s|%s|%s|%s|%s|%s\n", name.c_str(), placement.c_str(), figure.c_str(), reference.c_str(),
           ratio.c_str(), target.c_str(), met ? "met" : "not met");
    fflush(stdout);
}

inline void PrintFigure(const std::string &name, const std::string &figure, const std::string &reference,
                        const std::string &ratio, const std::string &target, bool met)
{
    PrintFigureAt(Placement(), name, figure, reference, ratio, target, met);
}

// Keeps items/s and every other counter of every repetition by run name ("BM_Ring/64/real_time")
// and shows only the aggregates (or the single run when there are no repetitions).
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        std::vector<Run> shown;
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                for (const auto &counter : run.counters) {
                    m_values[run.run_name.str()][counter.first].push_back(counter.second.value);
                }
            }
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) {
            ConsoleReporter::ReportRuns(shown);
        }
    }
    const std::vector<double> &Rates(const std::string &name) { return m_values[name]["items_per_second"]; }

    // The counter's value in every repetition of the run named `name` or `name/...`
    // ("BM_IndicationsRaw/8" finds "BM_IndicationsRaw/8/iterations:3/manual_time").
    const std::vector<double> &Values(const std::string &name, const std::string &counter)
    {
        for (auto &run : m_values) {
            const std::string &full = run.first;
            if (full == name || (full.rfind(name, 0) == 0 && full.size() > name.size() && full[name.size()] == '/')) {
                return run.second[counter];
            }
        }
        static const std::vector<double> none;
        return none;
    }

private:
    std::map<std::string, std::map<std::string, std::vector<double>>> m_values;
};

// Every value multiplied by `scale`.
inline std::vector<double> Scaled(std::vector<double> values, double scale)
{
    for (double &v : values) {
        v *= scale;
    }
    return values;
}

// A row with nothing to meet: shown beside its reference for what it costs.
inline void PrintInfo(const std::string &name, const std::string &figure, const std::string &reference,
                      const std::string &ratio)
{
    printf("FIGURE|%s, %s|%s|%s|%s|-|-\n", name.c_str(), Placement().c_str(), figure.c_str(), reference.c_str(),
           ratio.c_str());
    fflush(stdout);
}

// Element-wise a[i] / b[i] over the repetitions both have.
inline std::vector<double> Ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (b[i] > 0) {
            r.push_back(a[i] / b[i]);
        }
    }
    return r;
}

// Default flags for a run without arguments: repetitions interleaved at random, so a busy
// machine skews figure and reference alike.
inline std::vector<char *> DefaultArgs(int argc, char **argv, const char *repetitions)
{
    static std::string reps;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    reps = std::string("--benchmark_repetitions=") + repetitions;
    std::vector<char *> args(argv, argv + argc);
    bool hasReps = false;
    for (int i = 1; i < argc; ++i) {
        hasReps = hasReps || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    }
    if (!hasReps) {
        args.push_back(reps.data());
        args.push_back(interleave);
    }
    return args;
}

} // namespace KivBench

#endif
