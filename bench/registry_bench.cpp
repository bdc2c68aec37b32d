// The registry stand-in under contention and in repeated reads: a lookup
// through the library (QMGetAssociatedObject, its search policy cached)
// on a free store and while another process holds a write transaction on
// it for 60 s (--qm_hold_seconds=N to change), a write meanwhile, and a
// remembered read (RegQueryValueExA on an open key) on 1 to 8 threads
// beside one fstat() of a descriptor of the store, the one system call
// such a read makes; and, of the same stand-in, a heap block taken and
// given back (HeapAlloc, HeapFree) on 1 to 8 threads.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "../tests/win32/lock_holder.h"
#include "bench_support.h"

namespace {

using namespace qmbench;
using Clock = std::chrono::steady_clock;

// WS1, its container OU=Sales and the top O=Corp each carry a package, and the three packages lead
// to three different policies: PolWS, PolSales and PolTop. The name a lookup returns therefore
// shows which level answered it.
const char *const kDirectory = R"({
  "tree": "CORP",
  "objects": [
    { "name": "O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgTop.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "OU=Sales.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgSales.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": {
        "Group Membership": { "syntax": 1, "values": ["CN=G1.O=Corp"] },
        "DM:Policy": [ { "flags": 1, "target": "CN=PkgWS.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=G1.O=Corp", "attributes": {} },
    { "name": "CN=PkgTop.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolTop.O=Corp", "class": "Workstation Policy" } ] } },
    { "name": "CN=PkgSales.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolSales.O=Corp", "class": "Workstation Policy" } ] } },
    { "name": "CN=PkgWS.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolWS.O=Corp", "class": "Workstation Policy" } ] } }
  ]
})";
// The setup in main, the timed write and the timed read all go through this key, so a change here
// moves them together. The value names are spelled out at each use and must stay equal there.
const char *const kKey = "SOFTWARE\\Orvane\\Quillmast\\Search Policy";
// What the cached entry (the containers only, up to OU=Sales) gives.
const std::u16string kCachedAnswer = u"CN=PolSales.O=Corp";

// The path is built on the first call and kept, so main, the lock holder and StoreFstat name the
// same file. The process id in it keeps two runs at the same time on separate stores.
std::string &StorePath()
{
    // On Linux /dev/shm is backed by memory, so where it is writable disk latency stays out of the
    // timings; /tmp is the fallback.
    static std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                              "/qm-registry-bench-" + std::to_string(getpid()) + ".sqlite";
    return path;
}

// One lookup: whether it answered from the cached entry.
bool LookUp()
{
    // The buffer starts zeroed, so a call that writes no name leaves an empty text, which does not
    // match the expected answer.
    char16_t name[257] = {};
    const int32_t code = QMGetAssociatedObject(0, u"CORP", 2, u"CN=WS1.OU=Sales.O=Corp", u"Workstation Package",
                                               u"Workstation Policy", name);
    // A zero code alone is not enough: a lookup that followed another order could also succeed,
    // but with a different policy name.
    return code == 0 && kCachedAnswer == name;
}

// Registered twice, as free/Lookup and held/Lookup, so that the same body is timed with and
// without the other process's transaction.
void Lookup(benchmark::State &state)
{
    bool cached = true;
    // LookUp() stands left of && so that it runs in each iteration. With the operands swapped, one
    // wrong answer would short-circuit the rest and the loop would time nothing.
    for (auto _ : state) cached = LookUp() && cached;
    if (!cached) state.SkipWithError("a lookup did not answer from the cached entry");
    state.SetItemsProcessed(state.iterations());
}

// A write of the cached entry's order, as QMWriteSearchPolicy makes it.
void Write(benchmark::State &state)
{
    LONG code = 0;
    // As a little-endian REG_DWORD these bytes are 4. StepAt(4, 0) looks at the byte 4, and
    // indexes 1 to 3 look at 0 and give no step, so the order has a single step. It equals the
    // order main stores, so lookups expect the same answer after a write.
    const BYTE order[4] = {4, 0, 0, 0};
    for (auto _ : state) {
        HKEY key = nullptr;
        // RegCreateKeyExA opens the key when it exists already, so each iteration covers open, set
        // and close.
        code = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (code == ERROR_SUCCESS) {
            code = RegSetValueExA(key, "Workstation Search Order", 0, REG_DWORD, order, 4);
            RegCloseKey(key);
        }
    }
    // The code is that of the last iteration. It goes out as a counter rather than an error,
    // because a write may fail during the hold and main prints the code beside the time.
    state.counters["code"] = code;
}

// With several threads the library runs this body once in each, so each thread opens its own key.
// Open and close lie outside the loop, which leaves only the query in the timing.
void RememberedRead(benchmark::State &state)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        state.SkipWithError("key not opened");
        return;
    }
    uint32_t order = 0;
    LONG code = 0;
    for (auto _ : state) {
        // The size is both input and output: the call replaces the buffer's capacity with the
        // value's length, so it is set again before each read.
        DWORD size = 4;
        code = RegQueryValueExA(key, "Workstation Search Order", nullptr, nullptr, reinterpret_cast<BYTE *>(&order),
                                &size);
        benchmark::DoNotOptimize(order);
    }
    RegCloseKey(key);
    if (code != ERROR_SUCCESS) state.SkipWithError("the value was not read");
    state.SetItemsProcessed(state.iterations());
}

void HeapBlock(benchmark::State &state)
{
    bool freed = true;
    for (auto _ : state) {
        void *block = HeapAlloc(GetProcessHeap(), 0, 64);
        benchmark::DoNotOptimize(block);
        // HeapFree comes first in the && so that a block is given back even after an earlier free
        // has failed; otherwise the later blocks would leak.
        freed = HeapFree(GetProcessHeap(), 0, block) && freed;
    }
    if (!freed) state.SkipWithError("a block was not freed");
    state.SetItemsProcessed(state.iterations());
}

void StoreFstat(benchmark::State &state)
{
    // O_PATH gives a descriptor that refers to the file without opening it for reading or writing,
    // which is enough for fstat().
    const int file = open(StorePath().c_str(), O_PATH | O_CLOEXEC);
    struct stat info;
    for (auto _ : state) benchmark::DoNotOptimize(fstat(file, &info));
    if (file >= 0) close(file);
    state.SetItemsProcessed(state.iterations());
}

// Takes --qm_hold_seconds=N out of the arguments.
int HoldSeconds(int *argc, char **argv)
{
    // Arguments that stay are moved down over the removed ones, starting at 1 because argv[0] is
    // kept. With {prog, --qm_hold_seconds=5, --x}, --x moves to argv[1] and the count becomes 2.
    int seconds = 60, kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = argv[i];
        // 18 is the length of the prefix. atoi gives 0 for text that is no number, and the maximum
        // turns that, zero and negative values into 1 second. When the option is repeated, the
        // last one counts.
        if (argument.rfind("--qm_hold_seconds=", 0) == 0) seconds = std::max(1, std::atoi(argument.c_str() + 18));
        else argv[kept++] = argv[i];
    }
    *argc = kept;
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string table_path = TablePath(&argc, argv);
    // This has to precede benchmark::Initialize and the check for unrecognized arguments, which
    // would otherwise end the run on this option.
    const int hold_seconds = HoldSeconds(&argc, argv);
    const std::string path = StorePath();
    // A store left by an earlier process with the same id would bring its old values along. A
    // missing file does no harm, as the result is ignored.
    std::remove(path.c_str());
    // The path is set before the first registry call, so the values written below land in the
    // store that the lock holder later opens.
    QMWin32SetRegistryPath(path.c_str());
    QMWin32SetAnsiCodePage(1252);
    DirSimLoadJson(kDirectory, std::strlen(kDirectory));
    {
        HKEY key = nullptr;
        const BYTE order[4] = {4, 0, 0, 0};
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "Workstation Search Order", 0, REG_DWORD, order, 4);
        // The length of a REG_SZ counts its terminating NUL: 15 characters and 1 make 16.
        RegSetValueExA(key, "Workstation Context Ceiling", 0, REG_SZ, reinterpret_cast<const BYTE *>("OU=Sales.O=Corp"),
                       16);
        RegCloseKey(key);
    }

    // The prefixes free/ and held/ choose the phase a benchmark runs in, and the full names are
    // the keys by which the results are fetched afterwards. Renaming one means changing both
    // places.
    benchmark::RegisterBenchmark("free/Lookup", Lookup)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("held/Lookup", Lookup)->Unit(benchmark::kMicrosecond);
    // The fixed count keeps the library from repeating a possibly slow write until it has enough
    // time measured. It also adds "/iterations:4" to the name, which the lookups of the results
    // below include.
    benchmark::RegisterBenchmark("held/Write", Write)->Unit(benchmark::kMillisecond)->Iterations(4);
    // Real time makes the rate of several threads calls per elapsed second, and it adds
    // "/real_time" to the name, before "/threads:N".
    for (int threads : {1, 2, 4, 8})
        benchmark::RegisterBenchmark("free/RememberedRead", RememberedRead)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Threads(threads);
    for (int threads : {1, 2, 4, 8})
        benchmark::RegisterBenchmark("free/HeapBlock", HeapBlock)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Threads(threads);
    benchmark::RegisterBenchmark("free/StoreFstat", StoreFstat)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    // The same reporter serves both runs, so the free results are still at hand when the tables
    // are built. This run must finish before the holder exists.
    benchmark::RunSpecifiedBenchmarks(&reporter, "^free/");

    // Another process holds a write transaction with a change it has not
    // committed: lookups run through the whole hold, one every millisecond
    // after the measured ones, and the slowest is kept.
    size_t lookups = 0, answered_cached = 0;
    double slowest_ms = 0;
    bool held_all_along = false;
    {
        // BEGIN IMMEDIATE takes SQLite's write lock at the start rather than at the first change.
        // The enclosing block bounds the holder's life.
        LockHolder holder(path, "BEGIN IMMEDIATE");
        if (!holder.Held()) {
            std::fprintf(stderr, "the store could not be held\n");
            return 1;
        }
        // The deadline is set before the measured benchmarks, so they use up part of the hold. If
        // they outlast it, the loop below does not run, lookups stays 0 and the verdict fails.
        const Clock::time_point end = Clock::now() + std::chrono::seconds(hold_seconds);
        benchmark::RunSpecifiedBenchmarks(&reporter, "^held/");
        while (Clock::now() < end) {
            const Clock::time_point start = Clock::now();
            const bool cached = LookUp();
            // The time is taken before the pause, so the sleep is not counted. With at least 1 ms
            // between lookups, a 60 s hold gives at most about 60,000.
            slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ++lookups;
            if (cached) ++answered_cached;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The result tells whether the transaction lasted to this point; without that the figures
        // prove nothing about a held store, so the verdict depends on it.
        held_all_along = holder.Release();
    }

    const double free_lookup = reporter.Nanoseconds("free/Lookup"), held_lookup = reporter.Nanoseconds("held/Lookup");
    const double write_ms = reporter.Nanoseconds("held/Write/iterations:4") / 1e6;
    const double write_code = reporter.Counter("held/Write/iterations:4", "code");
    Table held("Lookup while another process holds a write transaction on the store for " +
               std::to_string(hold_seconds) + " s (registry_bench)");
    // Times arrive in nanoseconds and are divided by 1e3 for microseconds: 2500 free and 3000 held
    // print as 2.50, 3.00 and a ratio of 1.20. The target is met only if the hold lasted, at least
    // one lookup ran, all of them gave the cached answer and the slowest stayed under 100 ms.
    held.Line("A child opens the store with SQLite, runs BEGIN IMMEDIATE and an UPDATE of every value, and")
        .Line("holds it uncommitted" + std::string(held_all_along ? "" : " (**it did not hold all along**)") +
              ". QMGetAssociatedObject with its search policy cached; \"slowest\" is the")
        .Line("slowest of all lookups made during the hold, one every millisecond after the measured ones.")
        .Line("")
        .Line("| lookup, free (us) | lookup, held (us) | ratio | lookups in the hold | from the cached entry | slowest (ms) | target < 100 ms | write in the hold (ms) | its code |")
        .Line("|---|---|---|---|---|---|---|---|---|")
        .Line("| " + Format("%.2f", free_lookup / 1e3) + " | " + Format("%.2f", held_lookup / 1e3) + " | " +
              Format("%.2f", free_lookup > 0 ? held_lookup / free_lookup : 0) + " | " +
              std::to_string(lookups) + " | " + std::to_string(answered_cached) + " | " +
              Format("%.2f", slowest_ms) + " | " +
              Verdict(held_all_along && lookups > 0 && answered_cached == lookups && slowest_ms < 100) + " | " +
              Format("%.0f", write_ms) + " | " + Format("%.0f", write_code) + " |");
    held.Write(table_path);

    Table reads("Remembered registry read on threads (registry_bench; calls per second, ratio = throughput / (N x one thread's))");
    // The name has to match what the library builds from the registration, with the thread count
    // appended.
    const std::string base = "free/RememberedRead/real_time/threads:";
    const double one = reporter.Counter(base + "1", "items_per_second");
    std::string header = "| read (us, 1 thread) | fstat() of the store (us) |", rule = "|---|---|", row;
    row = "| " + Format("%.3f", reporter.Nanoseconds(base + "1") / 1e3) + " | " +
          Format("%.3f", reporter.Nanoseconds("free/StoreFstat") / 1e3) + " |";
    // These counts repeat those of the registration; a count added only here would have no result
    // to fetch. Header, rule and row each grow by one column per pass.
    for (int threads : {1, 2, 4, 8}) {
        header += " " + std::to_string(threads) + " |";
        rule += "---|";
        const double rate = reporter.Counter(base + std::to_string(threads), "items_per_second");
        // The rate is the sum over the threads, so 1.00 means perfect scaling. If one thread makes
        // 10 million calls per second and four make 30 million, the ratio is 30 / (4 x 10) = 0.75.
        row += " " + Format("%.0f", rate) + " (" + Format("%.2f", one > 0 ? rate / (threads * one) : 0) + ") |";
    }
    reads.Line(header).Line(rule).Line(row);
    reads.Write(table_path);

    Table heap("Heap block taken and given back on threads (registry_bench; pairs per second, ratio = throughput / (N x one thread's))");
    const std::string heap_base = "free/HeapBlock/real_time/threads:";
    const double heap_one = reporter.Counter(heap_base + "1", "items_per_second");
    std::string heap_header = "| pair (us, 1 thread) |", heap_rule = "|---|";
    std::string heap_row = "| " + Format("%.3f", reporter.Nanoseconds(heap_base + "1") / 1e3) + " |";
    for (int threads : {1, 2, 4, 8}) {
        heap_header += " " + std::to_string(threads) + " |";
        heap_rule += "---|";
        const double rate = reporter.Counter(heap_base + std::to_string(threads), "items_per_second");
        // Computed as for the reads, against the heap's own rate on one thread; the guard avoids a
        // division by zero when that rate is 0.
        heap_row += " " + Format("%.0f", rate) + " (" + Format("%.2f", heap_one > 0 ? rate / (threads * heap_one) : 0) + ") |";
    }
    heap.Line(heap_header).Line(heap_rule).Line(heap_row);
    heap.Write(table_path);

    benchmark::Shutdown();
    QMWin32SetRegistryPath(nullptr);
    // SQLite keeps the -wal and -shm files beside a database in write-ahead mode, so they are
    // removed with it. The registry path is reset first, while the files still exist.
    for (const char *suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    return 0;
}
