// The search-policy cache read (QMReadSearchPolicy: open the key, read the
// order and the ceiling, close it) against a prepared SQLite point query of
// the same two values in the same store, by a connection of its own.
#include <sqlite3.h>

#include "bench_support.h"
#include "searchpolicy/searchpolicy.h"

namespace {

using namespace qmbench;

// The process id in the name keeps runs at the same time apart. SqlitePointQuery calls this again
// to find the file main created, so the result has to stay the same for the whole process.
std::string StorePath()
{
    const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/qm-cache-bench-" + std::to_string(getpid()) + ".sqlite";
}

// Relies on main having written the workstation policy beforehand. Only the last call's result is
// checked, after the loop, so the check adds nothing to the timed work.
void CacheRead(benchmark::State &state)
{
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS];
    int32_t result = 0;
    for (auto _ : state) {
        result = QMReadSearchPolicy(SEARCH_SCOPE_WORKSTATION, &order, ceiling);
        benchmark::DoNotOptimize(order);
        benchmark::DoNotOptimize(ceiling);
    }
    if (result != 0) state.SkipWithError("the cache was not read");
    state.SetItemsProcessed(state.iterations());
}

// Both values of the scope's key, found by the key's path, in one prepared
// statement: what one query of the store costs.
void SqlitePointQuery(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    // Read-only without the create flag: a missing store fails here instead of becoming a new
    // empty database.
    if (sqlite3_open_v2(StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("store not opened");
        return;
    }
    sqlite3_stmt *query = nullptr;
    // Each join goes one key deeper, from the children of key 1 down to the fourth name, whose
    // values are then filtered to the two wanted.
    const char *sql =
        "SELECT v.name, v.data FROM keys k1 JOIN keys k2 ON k2.parent = k1.id JOIN keys k3 ON k3.parent = k2.id"
        " JOIN keys k4 ON k4.parent = k3.id JOIN key_values v ON v.key = k4.id"
        " WHERE k1.parent = 1 AND k1.name = ?1 AND k2.name = ?2 AND k3.name = ?3 AND k4.name = ?4"
        " AND v.name IN (?5, ?6)";
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is read before the close.
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    const char *binds[] = {"SOFTWARE", "Orvane", "Quillmast", "Search Policy", "Workstation Search Order",
                           "Workstation Context Ceiling"};
    // SQLite numbers parameters from 1. The literals outlive the statement, so SQLITE_STATIC
    // spares a copy.
    for (int i = 0; i < 6; ++i) sqlite3_bind_text(query, i + 1, binds[i], -1, SQLITE_STATIC);
    int rows = 0;
    for (auto _ : state) {
        // Counted afresh in each pass, so the check after the loop sees the last pass alone: one
        // row per value, 2 in all.
        rows = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(query, 1));
            ++rows;
        }
        // Rewinds the statement for the next pass; its bindings stay in place.
        sqlite3_reset(query);
    }
    if (rows != 2) state.SkipWithError("the query did not find both values");
    sqlite3_finalize(query);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the check for unrecognized arguments, which would otherwise stop the
    // program at --qm_table.
    const std::string table_path = TablePath(&argc, argv);
    const std::string path = StorePath();
    std::remove(path.c_str());
    QMWin32SetRegistryPath(path.c_str());
    QMWin32SetAnsiCodePage(1252);
    QMWriteSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201u, u"OU=Sales.O=Corp");

    // The reporter is asked for these exact names below; an Arg or Threads setting would extend
    // them and the lookup would give 0.
    benchmark::RegisterBenchmark("CacheRead", CacheRead)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SqlitePointQuery", SqlitePointQuery)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double cache = reporter.Nanoseconds("CacheRead"), raw = reporter.Nanoseconds("SqlitePointQuery");
    // Times of 3000 ns and 2000 ns give 1.5, which is met. A benchmark that was skipped or
    // filtered out reads as 0, so the ratio is 0 and the verdict is missed.
    const double ratio = raw > 0 ? cache / raw : 0;
    Table table("Search-policy cache read against a prepared SQLite point query on the same store");
    table.Line("| cache read (us) | SQLite query (us) | ratio | target <= 2 |")
        .Line("|---|---|---|---|")
        .Line("| " + Format("%.2f", cache / 1e3) + " | " + Format("%.2f", raw / 1e3) + " | " + Format("%.2f", ratio) +
              " | " + Verdict(ratio > 0 && ratio <= 2) + " |");
    table.Write(table_path);
    benchmark::Shutdown();
    QMWin32SetRegistryPath(nullptr);
    std::remove(path.c_str());
    return 0;
}
