// The directory-client stand-in's loader: generated directories of 10,000,
// 100,000 and 1,000,000 objects read from JSON text, in objects per second,
// and the resident memory that the loaded tree holds per object.
#include <malloc.h>

#include "bench_support.h"

namespace {

using namespace qmbench;

const size_t kSizes[] = {10000, 100000, 1000000};

// Resident bytes of the process (Linux: /proc/self/statm), after giving
// back to the system what the heap holds free.
double ResidentBytes()
{
    malloc_trim(0);
    std::FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

void LoadDirectory(benchmark::State &state)
{
    const size_t objects = static_cast<size_t>(state.range(0));
    const std::string json = GeneratedDirectory(objects);
    double before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DirSimUnloadAll();
        before = ResidentBytes();
        state.ResumeTiming();
        if (DirSimLoadJson(json.data(), json.size()) != 0) {
            state.SkipWithError(DirSimLastError());
            return;
        }
    }
    // What the last load left resident beside the text and the program.
    const double after = ResidentBytes();
    DirSimUnloadAll();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * objects));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
    state.counters["resident_bytes_per_object"] = (after - before) / static_cast<double>(objects);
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
    table.Line("| objects | load time (ms) | objects per second | MB per second | resident bytes per object | "
               "target >= 1,000,000 objects/s | target <= 500 bytes per object |")
        .Line("|---|---|---|---|---|---|---|");
    for (size_t size : kSizes) {
        const std::string name = "LoadDirectory/" + std::to_string(size) + "/min_time:2.000";
        const double rate = reporter.Counter(name, "items_per_second");
        const double resident = reporter.Counter(name, "resident_bytes_per_object");
        table.Line("| " + std::to_string(size) + " | " + Format("%.1f", reporter.Nanoseconds(name) / 1e6) + " | " +
                   Format("%.0f", rate) + " | " + Format("%.1f", reporter.Counter(name, "bytes_per_second") / 1e6) +
                   " | " + Format("%.0f", resident) + " | " + Verdict(rate >= 1000000) + " | " +
                   Verdict(resident <= 500) + " |");
    }
    table.Write(table_path);
    benchmark::Shutdown();
    return 0;
}
