// The directory stand-in's loader: generated directories of 10,000,
// 100,000 and 1,000,000 objects read from JSON text, in objects per second.
#include "bench_support.h"

namespace {

using namespace qmbench;

const size_t kSizes[] = {10000, 100000, 1000000};

void LoadDirectory(benchmark::State &state)
{
    const size_t objects = static_cast<size_t>(state.range(0));
    const std::string json = GeneratedDirectory(objects);
    for (auto _ : state) {
        state.PauseTiming();
        DirSimUnloadAll();
        state.ResumeTiming();
        if (DirSimLoadJson(json.data(), json.size()) != 0) {
            state.SkipWithError(DirSimLastError());
            return;
        }
    }
    DirSimUnloadAll();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * objects));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

} // namespace

int main(int argc, char **argv)
{
    const std::string table_path = TablePath(&argc, argv);
    for (size_t size : kSizes)
        benchmark::RegisterBenchmark("LoadDirectory", LoadDirectory)
            ->Arg(static_cast<int64_t>(size))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    Table table("Directory loader (JSON text to a loaded tree)");
    table.Line("| objects | load time (ms) | objects per second | MB per second | target >= 200,000 objects/s |")
        .Line("|---|---|---|---|---|");
    for (size_t size : kSizes) {
        const std::string name = "LoadDirectory/" + std::to_string(size) + "/min_time:2.000";
        const double rate = reporter.Counter(name, "items_per_second");
        table.Line("| " + std::to_string(size) + " | " + Format("%.1f", reporter.Nanoseconds(name) / 1e6) + " | " +
                   Format("%.0f", rate) + " | " + Format("%.1f", reporter.Counter(name, "bytes_per_second") / 1e6) +
                   " | " + Verdict(rate >= 200000) + " |");
    }
    table.Write(table_path);
    benchmark::Shutdown();
    return 0;
}
