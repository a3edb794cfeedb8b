// Queries per second from several client processes of kiv_host at once (each one query in
// flight), and an unrelated client's rate beside a client whose callback takes 50 ms. Each
// iteration starts fresh client processes; the references (one client alone) run in the same
// iteration. KIV_BENCH_CPUS="A,B" (scripts/bench's pinned run) puts every client on CPU A and
// the host on CPU B; KIV_BENCH_PIN="H,C" pins the host to CPU H and the clients to CPU C.
// With a baseline (scripts/bench --baseline) every iteration runs the same clients against its
// kiv_host too, before or after the current host's by turns.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "bench_baseline.h"
#include "bench_figure.h"
#include "bench_process.h"

extern char **environ;

namespace {
// The host's IPC threads: the most queries it can have in its 1 ms send pause at once.
constexpr double HOST_IPC_THREADS = 16;
constexpr double RUN_SECONDS = 1.5;
constexpr int SLOW_CALLBACK_MS = 50;
const char *const SLOW_NEIGHBOUR_ROW = "queries/s of a client beside a 50 ms-per-callback one";

struct Pinning {
    std::string hostCpu;
    std::string clientCpu;
};

// "A,B" into its two CPUs; false when there is no comma.
bool SplitCpus(const char *text, std::string &first, std::string &second)
{
    std::string s(text);
    size_t comma = s.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    first = s.substr(0, comma);
    second = s.substr(comma + 1);
    return true;
}

Pinning GetPinning()
{
    Pinning p;
    const char *env = getenv("KIV_BENCH_PIN");
    const char *cpus = getenv("KIV_BENCH_CPUS");
    if ((env == nullptr || *env == '\0') && cpus != nullptr) {
        (void)SplitCpus(cpus, p.clientCpu, p.hostCpu);
    } else if (env != nullptr) {
        (void)SplitCpus(env, p.hostCpu, p.clientCpu);
    }
    return p;
}

std::vector<std::string> WithCpu(const std::string &cpu, std::vector<std::string> args)
{
    if (cpu.empty()) {
        return args;
    }
    std::vector<std::string> out = {"/usr/bin/taskset", "-c", cpu};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

struct Host {
    pid_t pid = -1;
    std::string dir;
    std::string socket;
    bool up = false;

    explicit Host(const std::string &program = KIV_HOST_PATH)
    {
        char tmpl[] = "/tmp/kiv_bench_clients_XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr) {
            return;
        }
        dir = made;
        socket = dir + "/kiv.sock";
        pid = KivBench::Spawn(WithCpu(GetPinning().hostCpu, {program, "--simulate", "--socket", socket}), -1,
                    dir + "/host.log");
        for (int i = 0; i < 200 && pid > 0 && !up; ++i) {
            usleep(50000);
            up = access(socket.c_str(), F_OK) == 0;
        }
        usleep(200000); // the host's simulator and engine settle after the socket appears
    }
    ~Host()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            // Bounded: a host that does not stop is killed.
            for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
                usleep(50000);
            }
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        if (!dir.empty()) {
            unlink(socket.c_str());
            unlink((dir + "/host.log").c_str());
            unlink((dir + "/clients.log").c_str());
            rmdir(dir.c_str());
        }
    }
};

Host &GetHost()
{
    static Host host;
    return host;
}

// The baseline's host (scripts/bench --baseline), started on first use; null without one.
Host *GetBaselineHost()
{
    static std::string program = KivBench::UsableBaselineHost({"--simulate", "--socket"});
    // Stopped at exit like the current host.
    static std::unique_ptr<Host> host(program.empty() ? nullptr : new (std::nothrow) Host(program));
    return host.get();
}

struct ClientSpec {
    int slowMs = 0;
    int window = 1;
};

struct ClientResult {
    unsigned long long answers = 0;
    double p50 = 0;
    double p99 = 0;
    double sendP50 = 0;
    double sendMeanUs = 0;
    bool ok = false;
};

long long EpochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs the clients at once for RUN_SECONDS; one result per client, in order.
std::vector<ClientResult> RunClients(const std::vector<ClientSpec> &clients, Host &host = GetHost())
{
    std::string start = std::to_string(EpochMs() + 300 + 20 * static_cast<long long>(clients.size()));
    std::vector<std::pair<pid_t, int>> running;
    for (const auto &client : clients) {
        int fds[2];
        if (pipe(fds) != 0) {
            break;
        }
        std::vector<std::string> args = {KIV_QUERY_CLIENT_PATH, host.socket, std::to_string(RUN_SECONDS), start,
                                         "--slow-ms", std::to_string(client.slowMs), "--window",
                                         std::to_string(client.window)};
        pid_t pid = KivBench::Spawn(WithCpu(GetPinning().clientCpu, args), fds[1], host.dir + "/clients.log");
        close(fds[1]);
        running.push_back({pid, fds[0]});
    }
    std::vector<ClientResult> results;
    for (auto &r : running) {
        ClientResult result;
        FILE *out = fdopen(r.second, "r");
        if (out != nullptr) {
            result.ok = fscanf(out, "%llu %lf %lf %lf %lf", &result.answers, &result.p50, &result.p99,
                               &result.sendP50, &result.sendMeanUs) == 5;
            fclose(out);
        }
        int status = 0;
        if (r.first > 0) {
            waitpid(r.first, &status, 0);
        }
        result.ok = result.ok && r.first > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        results.push_back(result);
    }
    return results;
}

void AddMinMax(benchmark::internal::Benchmark *b)
{
    b->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

// Per repetition, for the closing table: figure and reference by row name.
std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> g_rows;

double SendPause()
{
#ifdef KIV_NO_SEND_PAUSE
    return 0;
#else
    return 1;
#endif
}

// The most queries per second the host can answer, from one client's figures measured alone:
// each client has one query in flight, so clients / round trip; and a query holds one of the
// host's IPC threads for its send call (the 1 ms pause and the IPC round trip), so no more than
// IPC threads / send call. The second binds only beyond 16 clients. (The per-peer quarter of the
// IPC threads does not bind: a client has one call in flight.) Measured alone, the confirmation
// comes back within the pause, so both round trips agree; the send call is the one that holds
// an IPC thread, should delivery ever take longer.
double QueryBound(size_t clients, const ClientResult &alone)
{
    if (alone.p50 <= 0 || alone.sendP50 <= 0) {
        return 0;
    }
    double byClients = static_cast<double>(clients) * 1e6 / alone.p50;
    double byThreads = HOST_IPC_THREADS * 1e6 / alone.sendP50;
    return std::min(byClients, byThreads);
}

KivBench::BaselineTable g_baseline;
int g_baselineTurn = 0;

// The same clients against the baseline's host: queries/s of all of them (first client's when
// `first`); false, with a note, when it cannot be measured.
bool BaselineQps(const std::string &row, const std::vector<ClientSpec> &clients, bool first = false)
{
    Host *host = GetBaselineHost();
    if (host == nullptr || !host->up) {
        return false;
    }
    std::vector<ClientResult> results = RunClients(clients, *host);
    unsigned long long answers = 0;
    for (const auto &r : results) {
        if (!r.ok) {
            KivBench::PrintNote("no baseline rows: a query client of this tree failed against the kiv_host of " +
                                KivBench::BaselineName());
            g_baseline.Drop();
            return false;
        }
        answers += first ? 0 : r.answers;
    }
    answers = first ? results.front().answers : answers;
    g_baseline.AddBaseline(row, static_cast<double>(answers) / RUN_SECONDS);
    return true;
}

// state.range(0) clients at once, beside the bound measured alone right before.
void BM_QueriesPerSecond(benchmark::State &state)
{
    if (!GetHost().up) {
        state.SkipWithError("kiv_host did not start");
        return;
    }
    size_t clients = static_cast<size_t>(state.range(0));
    const std::string baselineRow = "queries/s, " + std::to_string(clients) + " client(s)";
    for (auto _ : state) {
        bool baselineFirst = GetBaselineHost() != nullptr && g_baselineTurn++ % 2 == 1;
        if (baselineFirst) {
            (void)BaselineQps(baselineRow, std::vector<ClientSpec>(clients));
        }
        std::vector<ClientResult> alone = RunClients({ClientSpec {}});
        std::vector<ClientResult> all = RunClients(std::vector<ClientSpec>(clients));
        unsigned long long answers = 0;
        double p99 = 0;
        double sendBusyUs = 0;
        for (const auto &r : all) {
            if (!r.ok) {
                state.SkipWithError("a client failed");
                return;
            }
            answers += r.answers;
            p99 = std::max(p99, r.p99);
            sendBusyUs += static_cast<double>(r.answers) * r.sendMeanUs;
        }
        state.SetIterationTime(RUN_SECONDS);
        double qps = static_cast<double>(answers) / RUN_SECONDS;
        double bound = QueryBound(clients, alone.front());
        state.counters["qps"] = qps;
        state.counters["p99_us"] = p99;
        state.counters["alone_p50_us"] = alone.front().p50;
        state.counters["alone_send_p50_us"] = alone.front().sendP50;
        // Send calls in flight on average (busy IPC threads, or requests queued for one): at most 16 run.
        state.counters["sends_in_flight"] = sendBusyUs / (RUN_SECONDS * 1e6);
        state.counters["bound_qps"] = bound;
        state.counters["of_bound"] = bound > 0 ? qps / bound : 0;
        state.counters["send_pause"] = SendPause();
        auto &row = g_rows["queries/s, " + std::to_string(clients) + " client(s)"];
        row.first.push_back(qps);
        row.second.push_back(bound);
        if (GetBaselineHost() != nullptr) {
            g_baseline.AddCurrent(baselineRow, qps);
            // The 4x target is the pause-free build's; with the pause the bound is the pause itself.
            g_baseline.SetTarget(baselineRow, clients >= 8 && SendPause() == 0 ? 4.0 : 0);
        }
        if (GetBaselineHost() != nullptr && !baselineFirst) {
            (void)BaselineQps(baselineRow, std::vector<ClientSpec>(clients));
        }
    }
}

// An unrelated client's rate alone and beside a client whose callback takes 50 ms.
void BM_SlowNeighbour(benchmark::State &state)
{
    if (!GetHost().up) {
        state.SkipWithError("kiv_host did not start");
        return;
    }
    const std::string baselineRow = "queries/s of a client beside a 50 ms-per-callback one";
    for (auto _ : state) {
        bool baselineFirst = GetBaselineHost() != nullptr && g_baselineTurn++ % 2 == 1;
        if (baselineFirst) {
            (void)BaselineQps(baselineRow, {ClientSpec {}, ClientSpec {SLOW_CALLBACK_MS, 4}}, true);
        }
        std::vector<ClientResult> alone = RunClients({ClientSpec {}});
        std::vector<ClientResult> beside = RunClients({ClientSpec {}, ClientSpec {SLOW_CALLBACK_MS, 4}});
        if (!alone.front().ok || !beside.front().ok) {
            state.SkipWithError("a client failed");
            return;
        }
        state.SetIterationTime(RUN_SECONDS);
        double a = static_cast<double>(alone.front().answers) / RUN_SECONDS;
        double b = static_cast<double>(beside.front().answers) / RUN_SECONDS;
        state.counters["alone_qps"] = a;
        state.counters["beside_qps"] = b;
        state.counters["kept"] = a > 0 ? b / a : 0;
        state.counters["target"] = 0.9;
        state.counters["send_pause"] = SendPause();
        auto &row = g_rows[SLOW_NEIGHBOUR_ROW];
        row.first.push_back(b);
        row.second.push_back(a);
        if (GetBaselineHost() != nullptr) {
            g_baseline.AddCurrent(baselineRow, b);
        }
        if (GetBaselineHost() != nullptr && !baselineFirst) {
            (void)BaselineQps(baselineRow, {ClientSpec {}, ClientSpec {SLOW_CALLBACK_MS, 4}}, true);
        }
    }
}
} // namespace

BENCHMARK(BM_QueriesPerSecond)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->Apply(AddMinMax);
BENCHMARK(BM_SlowNeighbour)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->Apply(AddMinMax);

// References: the bound of QueryBound, from one client alone; beside the slow client, the same
// client's rate alone. Target 0.90 of the reference.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string build = SendPause() > 0 ? " (1 ms send pause)" : " (no send pause)";
    for (const auto &entry : g_rows) {
        const auto &row = entry.second;
        KivBench::Spread ratio = KivBench::SpreadOf(KivBench::Ratios(row.first, row.second));
        std::string figure = KivBench::SpreadText(KivBench::SpreadOf(row.first), "%.0f");
        std::string reference = KivBench::SpreadText(KivBench::SpreadOf(row.second), "%.0f");
        // The 90 % of the bound is a target with the pause only: without it the bound is the
        // round trip alone times the clients, which no shared host reaches; shown, not judged.
        bool judged = SendPause() > 0 || entry.first.find(SLOW_NEIGHBOUR_ROW) == 0;
        if (judged) {
            KivBench::PrintFigure(entry.first + build, figure, reference, KivBench::SpreadText(ratio, "%.2f"), "0.90",
                                  ratio.median >= 0.9);
        } else {
            KivBench::PrintInfo(entry.first + build, figure, reference, KivBench::SpreadText(ratio, "%.2f"));
        }
    }
    g_baseline.Print("%.0f", build);
    return 0;
}
