// Every export on the sample directory and on generated directories of
// 10,000, 100,000 and 1,000,000 objects: time per call; the three lookups
// again on 1, 2, 4, ... threads up to the cores (fresh threads every run,
// their first calls at one instant from a barrier or one after another),
// in as many processes of their own, and a plain CPU loop on as many
// threads (what the machine itself gives); and each call's platform calls (directory operations,
// registry calls, blocks, conversions) recorded once and replayed straight
// against the stand-ins, which is what they cost without the library,
// apart and (on 100k) in turns with the export within each repetition. The
// summary gives the growth from 10,000 to 1,000,000 objects, the scaling on
// threads and processes and the library's share (from the turns).
//
// All four directories are loaded side by side (each generated one in a
// tree of its own) and the worker processes are forked once at the start,
// so that any benchmark can follow any other: run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// (scripts/bench.sh does), and every ratio is one of the medians of
// repetitions that took turns in the same run.
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "bench_support.h"
#include "platform_replay.h"

namespace {

using namespace qmbench;

struct DirectoryKind {
    std::string label;
    size_t objects; // 0: the sample directory
    std::string workstation;
    std::u16string tree;
};

const std::vector<DirectoryKind> &Directories()
{
    static const std::vector<DirectoryKind> kinds = {
        {"sample", 0, "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp", u"CORP"},
        {"10k", 10000, kWorkstation, u"GEN10K"},
        {"100k", 100000, kWorkstation, u"GEN100K"},
        {"1M", 1000000, kWorkstation, u"GEN1M"},
    };
    return kinds;
}

size_t g_selected = SIZE_MAX;
DirContext g_context = 0;
Wide g_object;
std::u16string g_tree = u"CORP";

// Loads every directory, each in its own tree, once for the whole run.
bool LoadAll()
{
    DirSimUnloadAll();
    for (const DirectoryKind &kind : Directories()) {
        std::fprintf(stderr, "exports_bench: loading %s\n", kind.label.c_str());
        const std::string json =
            kind.objects ? GeneratedDirectory(kind.objects, std::string(kind.tree.begin(), kind.tree.end()))
                         : SampleDirectory();
        if (!Load(json, true)) return false;
    }
    return true;
}

// Points the calls at a directory's tree and object, without the registry.
void Select(size_t index)
{
    g_tree = Directories()[index].tree;
    g_object = W(Directories()[index].workstation);
}

// Makes a directory the one the calls use (until another is asked for):
// caches the object's search policy, and opens the attribute readers'
// context on its tree.
bool Use(size_t index)
{
    if (g_selected == index) return true;
    Select(index);
    if (g_context > 0) CloseDirectoryContext(g_context);
    g_context = 0;
    QMDeleteSearchPolicy(SEARCH_SCOPE_WORKSTATION);
    QMCacheSearchPolicy(g_tree.c_str(), SEARCH_SCOPE_WORKSTATION, g_object.c_str());
    g_context = OpenDirectoryContext();
    if (g_context <= 0) return false;
    WriteContextSetting(g_context, CONTEXT_KEY_TREE_NAME, g_tree.c_str());
    WriteContextSetting(g_context, CONTEXT_KEY_NAME_CONTEXT, u"[Root]");
    g_selected = index;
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
int32_t CallCacheSearchPolicy() { return QMCacheSearchPolicy(g_tree.c_str(), SEARCH_SCOPE_WORKSTATION, g_object.c_str()); }
int32_t CallDeleteSearchPolicy() { return QMDeleteSearchPolicy(SEARCH_SCOPE_USER); }
int32_t CallAssociatedObject()
{
    QMWCHAR name[QM_NAME_UNITS];
    return QMGetAssociatedObject(0, g_tree.c_str(), SEARCH_SCOPE_WORKSTATION, g_object.c_str(), kPackageClass,
                                 kPolicyClass, name);
}
int32_t CallAllAssociatedObjects()
{
    static thread_local uint8_t area[4096];
    return QMGetAllAssociatedObjects(0, g_tree.c_str(), SEARCH_SCOPE_WORKSTATION, g_object.c_str(), kPackageClass,
                                     kPolicyClass, sizeof area, area);
}
int32_t CallAllScheduledObjects()
{
    static thread_local uint8_t area[4096];
    return QMGetAllScheduledObjects(g_tree.c_str(), SEARCH_SCOPE_WORKSTATION, g_object.c_str(), kPackageClass,
                                    sizeof area, area);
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

// The export's platform calls, recorded from one call on the directory;
// false, with the benchmark skipped, when the directory is refused.
bool RecordCalls(benchmark::State &state, size_t directory, const Export *e, std::vector<qmreplay::Call> &calls)
{
    if (!Use(directory)) {
        state.SkipWithError("directory refused");
        return false;
    }
    qmreplay::StartRecording();
    e->call();
    calls = qmreplay::StopRecording();
    return true;
}

// The export's platform calls, recorded from one call, replayed.
void TimeReplay(benchmark::State &state, size_t directory, const Export *e)
{
    std::vector<qmreplay::Call> calls;
    if (!RecordCalls(state, directory, e, calls)) return;
    qmreplay::Replay replay;
    for (auto _ : state) replay.Run(calls);
    state.counters["calls"] = static_cast<double>(calls.size());
    // Replayed calls whose result differed from the recording's: the
    // replay did other work than the export, and its time means nothing.
    state.counters["mismatches"] = static_cast<double>(replay.mismatches());
    if (replay.mismatches() != 0) state.SkipWithError("the replay did not do what the export did");
    state.SetItemsProcessed(state.iterations());
}

// The calling thread's CPU time, in nanoseconds.
double ThreadCpuNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The export and the replay of its platform calls in turns within one
// repetition, kTurn calls of each a turn, each turn timed in the thread's
// CPU time: both sides run on the same processor beside the same
// neighbours. Those change from one repetition to the next, and a
// processor whose neighbours are busy runs the same calls up to twice as
// slowly (see bench/RESULTS.md), which two benchmarks apart cannot tell
// from the library's share. Counters: each side's time per call, and the
// share of the repetition (the export's time over the replay's, less 1).
constexpr int kTurn = 32;

void TimePaired(benchmark::State &state, size_t directory, const Export *e)
{
    std::vector<qmreplay::Call> calls;
    if (!RecordCalls(state, directory, e, calls)) return;
    qmreplay::Replay replay;
    double export_time = 0, replay_time = 0;
    int32_t result = 0;
    for (auto _ : state) {
        const double start = ThreadCpuNanoseconds();
        for (int i = 0; i < kTurn; ++i) result = e->call();
        benchmark::DoNotOptimize(result);
        const double middle = ThreadCpuNanoseconds();
        for (int i = 0; i < kTurn; ++i) replay.Run(calls);
        export_time += middle - start;
        replay_time += ThreadCpuNanoseconds() - middle;
    }
    const double made = static_cast<double>(state.iterations()) * kTurn;
    state.counters["export_ns"] = made > 0 ? export_time / made : 0;
    state.counters["replay_ns"] = made > 0 ? replay_time / made : 0;
    // The share in this repetition: its median is the figure.
    state.counters["overhead"] = replay_time > 0 ? (export_time - replay_time) / replay_time : 0;
    state.counters["mismatches"] = static_cast<double>(replay.mismatches());
    if (replay.mismatches() != 0) state.SkipWithError("the replay did not do what the export did");
}

// How a thread benchmark's threads make their first call, where each takes
// its thread slots and its registry connection: all released from a
// barrier at the same instant (as a service's pool starts its threads),
// or one after another, each once the one before has made its first call.
enum class Start { kBarrier, kStaggered };
constexpr Start kStarts[] = {Start::kBarrier, Start::kStaggered};
const char *StartName(Start start) { return start == Start::kBarrier ? "barrier" : "staggered"; }

// A barrier on which the threads spin, so that the last one's arrival
// releases them all within the time of one cache line's transfer; and the
// turn of the staggered start, set back by the barrier's last thread.
struct alignas(64) StartLine {
    std::atomic<int> arrived{0};
    std::atomic<uint64_t> round{0};
    std::atomic<int> turn{0};
};
StartLine g_start;

void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void WaitForAll(int threads)
{
    const uint64_t round = g_start.round.load(std::memory_order_acquire);
    if (g_start.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
        g_start.arrived.store(0, std::memory_order_relaxed);
        g_start.turn.store(0, std::memory_order_relaxed);
        g_start.round.fetch_add(1, std::memory_order_release);
        return;
    }
    while (g_start.round.load(std::memory_order_acquire) == round) SpinPause();
}

// The thread's first call, started as `start` says; untimed (Google
// Benchmark starts the clock when every thread has entered its loop).
int32_t FirstCall(benchmark::State &state, const Export *e, Start start)
{
    WaitForAll(state.threads());
    if (start == Start::kBarrier) return e->call();
    const int own = state.thread_index();
    while (g_start.turn.load(std::memory_order_acquire) != own) SpinPause();
    const int32_t result = e->call();
    g_start.turn.store(own + 1, std::memory_order_release);
    return result;
}

// The machine's load average over the last minute, read at the end of a
// run: a counter of the thread and process runs, so that each figure has
// the load it was taken under beside it (the median of its repetitions').
double LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// A lookup on fresh threads (Google Benchmark starts new ones for every
// run), each thread's first call made as `start` says.
void TimeThreads(benchmark::State &state, size_t directory, const Export *e, Start start)
{
    // Every thread comes to the barrier, the directory refused or not.
    static std::atomic<bool> ready{false};
    if (state.thread_index() == 0) ready = Use(directory);
    WaitForAll(state.threads());
    if (!ready) {
        state.SkipWithError("directory refused");
        return;
    }
    int32_t result = FirstCall(state, e, start);
    for (auto _ : state) {
        result = e->call();
        benchmark::DoNotOptimize(result);
    }
    state.counters["result"] = result;
    if (state.thread_index() == 0) state.counters["load"] = LoadAverage();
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

// What the machine gives N threads of pure computation: a loop on
// registers that touches no memory that another thread uses.
void CpuLoop(benchmark::State &state)
{
    uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}

// Worker processes, forked once at the start (after the directories are
// loaded, before the registry is first used, so that each opens its own
// store connection): each runs a number of calls of one lookup when its
// parent asks, and answers when they are done.
struct Worker {
    pid_t pid = -1;
    int command = -1; // the parent writes a Batch, or EOF to stop
    int done = -1;    // the worker writes one byte per batch
};
struct Batch {
    uint32_t lookup;
    uint64_t calls;
};
std::vector<Worker> g_workers;

bool WriteAll(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length != 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool ReadAll(int fd, void *data, size_t length)
{
    char *bytes = static_cast<char *>(data);
    while (length != 0) {
        const ssize_t got = read(fd, bytes, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

[[noreturn]] void WorkerLoop(int command, int done)
{
    Batch batch;
    while (ReadAll(command, &batch, sizeof batch)) {
        const Export &e = Exports()[batch.lookup];
        int32_t result = 0;
        for (uint64_t i = 0; i < batch.calls; ++i) result = e.call();
        benchmark::DoNotOptimize(result);
        const char byte = 1;
        if (!WriteAll(done, &byte, 1)) break;
    }
    _exit(0); // not exit(): the parent's exit handlers remove its store
}

bool StartWorkers(int count)
{
    for (int i = 0; i < count; ++i) {
        int command[2], done[2];
        if (pipe(command) != 0) return false;
        if (pipe(done) != 0) {
            close(command[0]);
            close(command[1]);
            return false;
        }
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(command[1]);
            close(done[0]);
            for (const Worker &w : g_workers) {
                close(w.command);
                close(w.done);
            }
            WorkerLoop(command[0], done[1]);
        }
        close(command[0]);
        close(done[1]);
        g_workers.push_back({pid, command[1], done[0]});
    }
    return true;
}

void StopWorkers()
{
    for (Worker &w : g_workers) close(w.command);
    for (Worker &w : g_workers) {
        close(w.done);
        waitpid(w.pid, nullptr, 0);
    }
    g_workers.clear();
}

// One lookup in N worker processes at once, timed as Google Benchmark times
// N threads: each of them makes as many calls as the run has iterations,
// with no step in between, and the time runs until the last one is done.
void TimeProcesses(benchmark::State &state, size_t directory, uint32_t lookup)
{
    const size_t count = static_cast<size_t>(state.range(0));
    if (!Use(directory) || count > g_workers.size()) {
        state.SkipWithError("no directory or too few workers");
        return;
    }
    auto run = [&](uint64_t calls) {
        const Batch batch = {lookup, calls};
        for (size_t i = 0; i < count; ++i)
            if (!WriteAll(g_workers[i].command, &batch, sizeof batch)) return false;
        for (size_t i = 0; i < count; ++i) {
            char byte;
            if (!ReadAll(g_workers[i].done, &byte, 1)) return false;
        }
        return true;
    };
    if (!run(10)) { // untimed: each worker's first reads of this directory
        state.SkipWithError("a worker did not answer");
        return;
    }
    bool first = true;
    for (auto _ : state) {
        if (!first) continue; // the calls were all made in the first turn
        first = false;
        if (!run(static_cast<uint64_t>(state.max_iterations))) {
            state.SkipWithError("a worker did not answer");
            break;
        }
    }
    state.counters["load"] = LoadAverage();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

uint32_t ExportIndex(const std::string &name)
{
    for (size_t i = 0; i < Exports().size(); ++i)
        if (Exports()[i].name == name) return static_cast<uint32_t>(i);
    return 0;
}

// A row of rates and ratios (throughput / (N x one's)) by thread count.
struct Scaling {
    std::vector<double> rates, ratios, loads;
};
Scaling ScalingOf(const KeepingReporter &reporter, const std::string &base, const std::string &suffix)
{
    Scaling scaling;
    const double one = reporter.Counter(base + "1" + suffix, "items_per_second");
    for (int threads : ThreadCounts()) {
        const double rate = reporter.Counter(base + std::to_string(threads) + suffix, "items_per_second");
        scaling.rates.push_back(rate);
        scaling.loads.push_back(reporter.Counter(base + std::to_string(threads) + suffix, "load"));
        scaling.ratios.push_back(one > 0 ? rate / (threads * one) : 0);
    }
    return scaling;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string table_path = TablePath(&argc, argv);
    UseOwnRegistry();
    if (!LoadAll()) return 1;
    Select(kScalingDirectory);
    if (!StartWorkers(ThreadCounts().back())) {
        std::fprintf(stderr, "exports_bench: the worker processes did not start\n");
        return 1;
    }
    for (size_t d = 0; d < Directories().size(); ++d) {
        for (const Export &e : Exports()) {
            benchmark::RegisterBenchmark((e.name + "/" + Directories()[d].label).c_str(), TimeExport, d, &e)
                ->Unit(benchmark::kMicrosecond);
            if (e.name != "DllEntry")
                benchmark::RegisterBenchmark(("replay/" + e.name + "/" + Directories()[d].label).c_str(), TimeReplay, d, &e)
                    ->Unit(benchmark::kMicrosecond);
            if (e.name != "DllEntry" && d == kScalingDirectory)
                benchmark::RegisterBenchmark(("paired/" + e.name + "/" + Directories()[d].label).c_str(), TimePaired, d, &e)
                    ->Unit(benchmark::kMicrosecond);
        }
        if (d == kScalingDirectory)
            for (const char *lookup : kLookups) {
                const Export &e = Exports()[ExportIndex(lookup)];
                for (int threads : ThreadCounts()) {
                    for (Start start : kStarts)
                        benchmark::RegisterBenchmark(
                            ("threads/" + e.name + "/" + Directories()[d].label + "/" + StartName(start)).c_str(),
                            TimeThreads, d, &e, start)
                            ->Threads(threads)
                            ->UseRealTime()
                            ->Unit(benchmark::kMicrosecond);
                    benchmark::RegisterBenchmark(("processes/" + e.name + "/" + Directories()[d].label).c_str(),
                                                 TimeProcesses, d, ExportIndex(lookup))
                        ->Arg(threads)
                        ->UseRealTime()
                        ->Unit(benchmark::kMicrosecond);
                }
            }
    }
    for (int threads : ThreadCounts())
        benchmark::RegisterBenchmark("ceiling/cpu_loop", CpuLoop)->Threads(threads)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        StopWorkers();
        return 1;
    }
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    StopWorkers();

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
    // replayed without it, both in turns within each repetition (paired);
    // beside it the same from the two benchmarks apart.
    Table share("Library overhead over the stand-ins' own cost of the same calls (replayed), on 100k");
    share.Line("The export and its replay take turns of " + std::to_string(kTurn) +
               " calls within each repetition (paired): the overhead is the median of the repetitions' "
               "shares, the times the medians of each side; \"apart\" are the medians of the two "
               "benchmarks that each run alone.")
        .Line("")
        .Line("| export | platform calls | export (us) | replayed (us) | overhead | target <= 20% | apart: export / replayed (us) | apart: overhead |")
        .Line("|---|---|---|---|---|---|---|---|");
    // The hash's work is the library's own: two MD5 digests of the text
    // beside one heap block; hash_bench sets it against two OpenSSL digests.
    const std::string own_work = " (its work is its own: two MD5 digests; see the table of the hash against OpenSSL)";
    for (const Export &e : Exports()) {
        if (e.name == "DllEntry") continue;
        const std::string label = Directories()[kScalingDirectory].label;
        const std::string paired = "paired/" + e.name + "/" + label;
        const double whole = reporter.Counter(paired, "export_ns"), replayed = reporter.Counter(paired, "replay_ns");
        const double overhead = reporter.Counter(paired, "overhead");
        const double whole_apart = reporter.Nanoseconds(e.name + "/" + label);
        const double replayed_apart = reporter.Nanoseconds("replay/" + e.name + "/" + label);
        const double overhead_apart = replayed_apart > 0 ? (whole_apart - replayed_apart) / replayed_apart : 0;
        share.Line("| " + e.name + " | " + Format("%.0f", reporter.Counter("replay/" + e.name + "/" + label, "calls")) +
                   " | " + Format("%.2f", whole / 1e3) + " | " + Format("%.2f", replayed / 1e3) + " | " +
                   Format("%+.1f%%", overhead * 100) + " | " + Verdict(replayed > 0 && overhead <= 0.20) +
                   (e.name == "QMGetTemporaryHash" ? own_work : "") + " | " + Format("%.2f", whole_apart / 1e3) +
                   " / " + Format("%.2f", replayed_apart / 1e3) + " | " + Format("%+.1f%%", overhead_apart * 100) +
                   " |");
    }
    share.Write(table_path);

    // Throughput on threads, against N times one thread's, and what the
    // machine gives N threads of plain computation; each rate with the
    // load average at the end of its runs (the median of its repetitions').
    const std::string label = Directories()[kScalingDirectory].label;
    const Scaling ceiling = ScalingOf(reporter, "ceiling/cpu_loop/real_time/threads:", "");
    auto threads_of = [&](const char *lookup, Start start) {
        return ScalingOf(reporter, std::string("threads/") + lookup + "/" + label + "/" + StartName(start) +
                                       "/real_time/threads:", "");
    };
    auto processes_of = [&](const char *lookup) {
        return ScalingOf(reporter, std::string("processes/") + lookup + "/" + label + "/", "/real_time");
    };
    Table scaling("Lookups on threads, " + label +
                  " (calls per second; ratio = throughput / (N x one thread's); load average), beside the "
                  "machine's ceiling");
    scaling.Line("Each run starts its threads afresh. barrier: every thread's first call (where it takes "
                 "its thread slots and its registry connection) comes at the same instant, released from a "
                 "spinning barrier, as a service's pool starts; staggered: each thread's first call after "
                 "the one before it has made its own.")
        .Line("");
    std::string header = "| lookup | start |", rule = "|---|---|";
    for (int threads : ThreadCounts()) {
        header += " " + std::to_string(threads) + " |";
        rule += "---|";
    }
    scaling.Line(header + " target >= 0.8 |").Line(rule + "---|");
    for (const char *lookup : kLookups)
        for (Start start : kStarts) {
            const Scaling s = threads_of(lookup, start);
            std::string line = std::string("| ") + (start == kStarts[0] ? lookup : "") + " | " + StartName(start) + " |";
            bool met = !s.rates.empty() && s.rates[0] > 0;
            for (size_t i = 0; i < s.rates.size(); ++i) {
                if (s.ratios[i] < 0.8) met = false;
                line += " " + Format("%.0f", s.rates[i]) + " (" + Format("%.2f", s.ratios[i]) + "; " +
                        Format("%.1f", s.loads[i]) + ") |";
            }
            scaling.Line(line + " " + Verdict(met) + " |");
        }
    std::string line = "| plain CPU loop (the machine's ceiling) | |";
    for (size_t i = 0; i < ceiling.rates.size(); ++i)
        line += " " + Format("%.0f", ceiling.rates[i]) + " (" + Format("%.2f", ceiling.ratios[i]) + ") |";
    scaling.Line(line + "  |");
    scaling.Write(table_path);

    // The same lookups in N processes of their own: what the lookups give
    // when nothing in the process is shared. Threads over processes shows
    // what sharing one process costs; the target is at 8 threads and at
    // the most, for both starts.
    const std::vector<int> counts = ThreadCounts();
    auto targeted = [&](size_t i) { return counts[i] == counts.back() || counts[i] == 8; };
    Table apart("Lookups on threads against the same lookups in as many processes, " + label +
                " (ratios = throughput / (N x one's); load average)");
    header = "| lookup | ratio |";
    rule = "|---|---|";
    std::string targets;
    for (size_t i = 0; i < counts.size(); ++i) {
        header += " " + std::to_string(counts[i]) + " |";
        rule += "---|";
        if (targeted(i)) targets += (targets.empty() ? "" : " and ") + std::to_string(counts[i]);
    }
    apart.Line(header + " target at " + targets + ": threads / processes >= 0.85 |").Line(rule + "---|");
    for (const char *lookup : kLookups) {
        const Scaling processes = processes_of(lookup);
        std::string p = std::string("| ") + lookup + " | processes |";
        for (size_t i = 0; i < processes.ratios.size(); ++i)
            p += " " + Format("%.2f", processes.ratios[i]) + " (" + Format("%.1f", processes.loads[i]) + ") |";
        apart.Line(p + "  |");
        for (Start start : kStarts) {
            const Scaling threads = threads_of(lookup, start);
            std::string t = std::string("| | threads, ") + StartName(start) + " |",
                        q = std::string("| | threads / processes, ") + StartName(start) + " |";
            bool met = !threads.ratios.empty();
            for (size_t i = 0; i < threads.ratios.size(); ++i) {
                const double over = processes.ratios[i] > 0 ? threads.ratios[i] / processes.ratios[i] : 0;
                if (targeted(i) && over < 0.85) met = false;
                t += " " + Format("%.2f", threads.ratios[i]) + " (" + Format("%.1f", threads.loads[i]) + ") |";
                q += " " + Format("%.2f", over) + " |";
            }
            apart.Line(t + "  |").Line(q + " " + Verdict(met) + " |");
        }
    }
    line = "| plain CPU loop | threads (the machine's ceiling) |";
    for (double ratio : ceiling.ratios) line += " " + Format("%.2f", ratio) + " |";
    apart.Line(line + "  |");
    apart.Write(table_path);
    benchmark::Shutdown();
    return 0;
}
