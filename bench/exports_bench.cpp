// Every export on the sample directory and on generated directories of
// 10,000, 100,000 and 1,000,000 objects: time per call; the three lookups
// again on 1, 2, 4, ... threads up to the cores; and each call's platform
// calls (directory operations, registry calls, blocks, conversions)
// recorded once and replayed straight against the stand-ins, which is what
// they cost without the library. The summary gives the growth from 10,000
// to 1,000,000 objects, the scaling on threads and the library's share.
#include <algorithm>
#include <thread>

#include "bench_support.h"
#include "platform_replay.h"
#include "searchpolicy/searchpolicy.h"

namespace {

using namespace qmbench;

struct DirectoryKind {
    std::string label;
    size_t objects; // 0: the sample directory
    std::string workstation;
};

const std::vector<DirectoryKind> &Directories()
{
    static const std::vector<DirectoryKind> kinds = {
        {"sample", 0, "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"},
        {"10k", 10000, kWorkstation},
        {"100k", 100000, kWorkstation},
        {"1M", 1000000, kWorkstation},
    };
    return kinds;
}

size_t g_loaded = SIZE_MAX;
DirContext g_context = 0;
Wide g_object;

// Loads the directory (once, until another is asked for), caches the
// object's search policy, and opens the attribute readers' context.
bool Use(size_t index)
{
    if (g_loaded == index) return true;
    const DirectoryKind &kind = Directories()[index];
    if (g_context > 0) CloseDirectoryContext(g_context);
    g_context = 0;
    if (!Load(kind.objects ? GeneratedDirectory(kind.objects) : SampleDirectory())) return false;
    g_object = W(kind.workstation);
    QMDeleteSearchPolicy(SEARCH_SCOPE_WORKSTATION);
    QMCacheSearchPolicy(kTree, SEARCH_SCOPE_WORKSTATION, g_object.c_str());
    g_context = OpenDirectoryContext();
    WriteContextSetting(g_context, CONTEXT_KEY_TREE_NAME, kTree);
    WriteContextSetting(g_context, CONTEXT_KEY_NAME_CONTEXT, u"[Root]");
    g_loaded = index;
    return true;
}

// The nine exports, each as one call on the loaded directory.
struct Export {
    std::string name;
    int32_t (*call)();
};

int32_t CallAttributeValue()
{
    static thread_local uint8_t area[4096];
    return QMGetAttributeValue(g_context, g_object.c_str(), u"Group Membership", 1, sizeof area, area);
}
int32_t CallAttributeValueInfo()
{
    uint32_t count, total;
    return QMGetAttributeValueInfo(g_context, g_object.c_str(), u"Group Membership", &count, &total);
}
int32_t CallCacheSearchPolicy() { return QMCacheSearchPolicy(kTree, SEARCH_SCOPE_WORKSTATION, g_object.c_str()); }
int32_t CallDeleteSearchPolicy() { return QMDeleteSearchPolicy(SEARCH_SCOPE_USER); }
int32_t CallAssociatedObject()
{
    QMWCHAR name[QM_NAME_UNITS];
    return QMGetAssociatedObject(0, kTree, SEARCH_SCOPE_WORKSTATION, g_object.c_str(), kPackageClass, kPolicyClass, name);
}
int32_t CallAllAssociatedObjects()
{
    static thread_local uint8_t area[4096];
    return QMGetAllAssociatedObjects(0, kTree, SEARCH_SCOPE_WORKSTATION, g_object.c_str(), kPackageClass, kPolicyClass,
                                     sizeof area, area);
}
int32_t CallAllScheduledObjects()
{
    static thread_local uint8_t area[4096];
    return QMGetAllScheduledObjects(kTree, SEARCH_SCOPE_WORKSTATION, g_object.c_str(), kPackageClass, sizeof area, area);
}
int32_t CallTemporaryHash()
{
    uint8_t hash[16];
    return QMGetTemporaryHash(g_object.c_str(), hash);
}
int32_t CallDllEntry() { return DllEntry(nullptr, 2, nullptr); }

const std::vector<Export> &Exports()
{
    static const std::vector<Export> exports = {
        {"QMGetAttributeValue", CallAttributeValue},
        {"QMGetAttributeValueInfo", CallAttributeValueInfo},
        {"QMCacheSearchPolicy", CallCacheSearchPolicy},
        {"QMDeleteSearchPolicy", CallDeleteSearchPolicy},
        {"QMGetAssociatedObject", CallAssociatedObject},
        {"QMGetAllAssociatedObjects", CallAllAssociatedObjects},
        {"QMGetAllScheduledObjects", CallAllScheduledObjects},
        {"QMGetTemporaryHash", CallTemporaryHash},
        {"DllEntry", CallDllEntry},
    };
    return exports;
}
const char *const kLookups[] = {"QMGetAssociatedObject", "QMGetAllAssociatedObjects", "QMGetAllScheduledObjects"};

void TimeExport(benchmark::State &state, size_t directory, const Export *e)
{
    if (state.thread_index() == 0 && !Use(directory)) {
        state.SkipWithError("directory refused");
        return;
    }
    int32_t result = 0;
    for (auto _ : state) {
        result = e->call();
        benchmark::DoNotOptimize(result);
    }
    state.counters["result"] = result;
    state.SetItemsProcessed(state.iterations());
}

// The export's platform calls, recorded from one call, replayed.
void TimeReplay(benchmark::State &state, size_t directory, const Export *e)
{
    if (!Use(directory)) {
        state.SkipWithError("directory refused");
        return;
    }
    qmreplay::StartRecording();
    e->call();
    const std::vector<qmreplay::Call> calls = qmreplay::StopRecording();
    qmreplay::Replay replay;
    for (auto _ : state) replay.Run(calls);
    state.counters["calls"] = static_cast<double>(calls.size());
    // Replayed calls whose result differed from the recording's: the
    // replay did other work than the export, and its time means nothing.
    state.counters["mismatches"] = static_cast<double>(replay.mismatches());
    if (replay.mismatches() != 0) state.SkipWithError("the replay did not do what the export did");
    state.SetItemsProcessed(state.iterations());
}

std::vector<int> ThreadCounts()
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    return counts;
}

constexpr size_t kScalingDirectory = 2; // 100k

} // namespace

int main(int argc, char **argv)
{
    const std::string table_path = TablePath(&argc, argv);
    UseOwnRegistry();
    for (size_t d = 0; d < Directories().size(); ++d) {
        for (const Export &e : Exports()) {
            benchmark::RegisterBenchmark((e.name + "/" + Directories()[d].label).c_str(), TimeExport, d, &e)
                ->Unit(benchmark::kMicrosecond);
            if (e.name != "DllEntry")
                benchmark::RegisterBenchmark(("replay/" + e.name + "/" + Directories()[d].label).c_str(), TimeReplay, d, &e)
                    ->Unit(benchmark::kMicrosecond);
        }
        if (d == kScalingDirectory)
            for (const char *lookup : kLookups)
                for (const Export &e : Exports())
                    if (e.name == lookup)
                        for (int threads : ThreadCounts())
                            benchmark::RegisterBenchmark(("threads/" + e.name + "/" + Directories()[d].label).c_str(),
                                                         TimeExport, d, &e)
                                ->Threads(threads)
                                ->UseRealTime()
                                ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Time per call on each directory, and the growth to 1M.
    Table times("Time per call (microseconds) and growth from 10,000 to 1,000,000 objects");
    times.Line("| export | sample | 10k | 100k | 1M | 1M / 10k | target < 2 |")
        .Line("|---|---|---|---|---|---|---|");
    for (const Export &e : Exports()) {
        std::string line = "| " + e.name + " |";
        for (const DirectoryKind &d : Directories())
            line += " " + Format("%.2f", reporter.Nanoseconds(e.name + "/" + d.label) / 1e3) + " |";
        const double small = reporter.Nanoseconds(e.name + "/10k"), large = reporter.Nanoseconds(e.name + "/1M");
        const double growth = small > 0 ? large / small : 0;
        const bool lookup = std::find(std::begin(kLookups), std::end(kLookups), e.name) != std::end(kLookups);
        line += " " + Format("%.2f", growth) + " | " + (lookup ? Verdict(growth > 0 && growth < 2) : "") + " |";
        times.Line(line);
    }
    times.Write(table_path);

    // The library's share: the export's time over the same platform calls
    // replayed without it.
    Table share("Library overhead over the stand-ins' own cost of the same calls (replayed), on 100k");
    share.Line("| export | platform calls | export (us) | replayed (us) | overhead | target <= 20% |")
        .Line("|---|---|---|---|---|---|");
    // The hash's work is the library's own: two MD5 digests of the text
    // beside one heap block; hash_bench sets its MD5 against OpenSSL's.
    const std::string own_work = " (its work is its own: two MD5 digests; see the MD5 table)";
    for (const Export &e : Exports()) {
        if (e.name == "DllEntry") continue;
        const std::string label = Directories()[kScalingDirectory].label;
        const double whole = reporter.Nanoseconds(e.name + "/" + label);
        const double replayed = reporter.Nanoseconds("replay/" + e.name + "/" + label);
        const double overhead = replayed > 0 ? (whole - replayed) / replayed : 0;
        share.Line("| " + e.name + " | " + Format("%.0f", reporter.Counter("replay/" + e.name + "/" + label, "calls")) +
                   " | " + Format("%.2f", whole / 1e3) + " | " + Format("%.2f", replayed / 1e3) + " | " +
                   Format("%+.1f%%", overhead * 100) + " | " + Verdict(overhead <= 0.20) +
                   (e.name == "QMGetTemporaryHash" ? own_work : "") + " |");
    }
    share.Write(table_path);

    // Throughput on threads, against N times one thread's.
    Table scaling("Lookups on threads, 100k (calls per second; ratio = throughput / (N x one thread's))");
    std::string header = "| lookup |", rule = "|---|";
    for (int threads : ThreadCounts()) {
        header += " " + std::to_string(threads) + " |";
        rule += "---|";
    }
    scaling.Line(header + " target >= 0.8 |").Line(rule + "---|");
    for (const char *lookup : kLookups) {
        const std::string base = std::string("threads/") + lookup + "/" + Directories()[kScalingDirectory].label;
        const double one = reporter.Counter(base + "/real_time/threads:1", "items_per_second");
        std::string line = std::string("| ") + lookup + " |";
        bool met = one > 0;
        for (int threads : ThreadCounts()) {
            const double rate =
                reporter.Counter(base + "/real_time/threads:" + std::to_string(threads), "items_per_second");
            const double ratio = one > 0 ? rate / (threads * one) : 0;
            if (ratio < 0.8) met = false;
            line += " " + Format("%.0f", rate) + " (" + Format("%.2f", ratio) + ") |";
        }
        scaling.Line(line + " " + Verdict(met) + " |");
    }
    scaling.Write(table_path);
    benchmark::Shutdown();
    return 0;
}
