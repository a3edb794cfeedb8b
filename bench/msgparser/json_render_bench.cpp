// Rendering the worked example record: the per-call path (new renderer, Open, GetJsonContent), the
// reuse path (ZeJsonRenderCache) and a hand-written formatter of the same bytes, in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_json_render_cache.h"

using namespace MsgDbFixture;

namespace {
struct Fixture {
    Fixture() : db("bench")
    {
        FillExampleDb(db);
        db.Close();
        record = WorkedExampleRecord();
        KivPlatform::MuteLog();
        cache.Open(db.Path());
    }
    TestDb db;
    std::vector<unsigned char> record;
    ZeJsonRenderCache cache;
};

Fixture &Shared()
{
    static Fixture fixture;
    return fixture;
}

unsigned int Read32(const unsigned char *p)
{
    unsigned int v;
    memcpy(&v, p, sizeof(v));
    return v;
}

unsigned int Read16(const unsigned char *p)
{
    unsigned short v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The same text with fixed snprintf calls into one buffer: the floor for this record.
size_t HandFormat(const unsigned char *r, char *out, size_t size)
{
    size_t at = 0;
    auto put = [&](int n) { at += n > 0 ? static_cast<size_t>(n) : 0; };
    char s[9] = {0};
    memcpy(s, r + 7, 8);
    put(snprintf(out + at, size - at, "{\"REC\":{\"a\":%d,\"b\":[%u,%u,%u],\"s\":\"%s\",\"st\":{\"x\":%u,\"y\":%u},\"n\":%u,",
                 static_cast<int>(Read32(r)), r[4], r[5], r[6], s, Read16(r + 15), Read16(r + 17), Read32(r + 19)));
    unsigned int n = Read32(r + 19);
    put(snprintf(out + at, size - at, "\"arr\":["));
    for (unsigned int i = 0; i < n && i < 4; ++i) {
        put(snprintf(out + at, size - at, i == 0 ? "{\"v\":%u}" : ",{\"v\":%u}", Read32(r + 23 + 4 * i)));
    }
    unsigned int m = Read32(r + 39);
    put(snprintf(out + at, size - at, "],\"m\":%u,\"e\":[", m));
    for (unsigned int i = 0; i < m && i < 4; ++i) {
        put(snprintf(out + at, size - at, i == 0 ? "%u" : ",%u", Read32(r + 43 + 4 * i)));
    }
    put(snprintf(out + at, size - at, "]}}"));
    return at;
}

void BM_PerCallPath(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
        std::string text;
        bool ok = renderer->Open(f.db.Path()) &&
                  renderer->GetJsonContent(WorkedExampleKey(), f.record.data(),
                                           static_cast<unsigned int>(f.record.size()), text);
        if (!ok || text != WORKED_EXAMPLE_JSON) {
            state.SkipWithError("per-call rendering differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReusePath(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        std::string text;
        bool ok = f.cache.GetJsonContent(WorkedExampleKey(), f.record.data(),
                                         static_cast<unsigned int>(f.record.size()), text);
        if (!ok || text != WORKED_EXAMPLE_JSON) {
            state.SkipWithError("reuse rendering differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HandFormatter(benchmark::State &state)
{
    Fixture &f = Shared();
    char out[256];
    for (auto _ : state) {
        size_t len = HandFormat(f.record.data(), out, sizeof(out));
        // Same output contract as the renderers: the text ends up in a string.
        std::string text(out, len);
        if (text != WORKED_EXAMPLE_JSON) {
            state.SkipWithError("hand-written text differs");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PerCallPath);
BENCHMARK(BM_ReusePath);
BENCHMARK(BM_HandFormatter);

// Prints the ratios of the three figures of this run after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Medians of the repetitions when there are any (the default run below), else the single run.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) {
                m_rates[run.run_name.function_name] = it->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double perCall = m_rates["BM_PerCallPath"];
        double reuse = m_rates["BM_ReusePath"];
        double hand = m_rates["BM_HandFormatter"];
        if (perCall > 0 && reuse > 0 && hand > 0) {
            printf("\nworked example records/s: per-call %.0f, reuse %.0f, hand-written %.0f\n", perCall, reuse, hand);
            printf("reuse / per-call = %.1fx (target >= 20x); hand-written / reuse = %.2fx (target <= 5x)\n",
                   reuse / perCall, hand / reuse);
        }
    }

private:
    std::map<std::string, double> m_rates;
};
} // namespace

int main(int argc, char **argv)
{
    // By default the three run interleaved, five times each, so a busy machine skews them alike.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (argc == 1) {
        args.push_back(repetitions);
        args.push_back(interleave);
        args.push_back(aggregates);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
