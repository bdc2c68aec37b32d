// The registry's SQLite store: one connection per thread (a child after
// fork opens its own), one transaction per call, a write-ahead log and
// synchronous=FULL so that a call's change is on disk when it returns,
// several processes can share the file and a read never waits for a
// writer. A store made with a rollback journal is read as it is and takes
// the log at its first write. A thread remembers the answers of its read
// calls while the store stays unchanged, as the registry itself answers
// reads from memory.
#include "registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qmwin32 {
namespace {

// How long a call waits for a store that another process has locked (a
// write for another's write; a read only for a store kept with a rollback
// journal that another process is committing to): 100 short waits, then
// waits of a millisecond, until kLockWait has passed since the call got its
// turn. Then it fails with ERROR_LOCK_VIOLATION.
constexpr int kShortBusyWaits = 100;
constexpr int kShortBusyWaitUs = 100;
using Clock = std::chrono::steady_clock;
constexpr Clock::duration kLockWait = std::chrono::milliseconds(kStoreLockWaitMs);

// SQLite's write-ahead-log index header at the start of the -shm file,
// kept twice: a committing writer updates the second copy, then the
// first, and moves its change counter, frame count and salts on, so equal
// copies that are unchanged mean that nothing was committed since.
constexpr size_t kWalIndexHeader = 48;
constexpr size_t kWalIndexInit = 12; // the byte that says the header is set up

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS key_values("
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE');";

// A thread remembers at most this many answers.
constexpr size_t kMostAnswers = 1024;

// What every thread's connection follows: the store chosen, and the file
// that handles belong to. Changed under the lock; the two counters are
// also read without it, so that a call takes no lock while neither moves.
struct SharedState {
    std::mutex lock;
    bool chosen = false; // a path was set with QMWin32SetRegistryPath
    std::string chosen_path;
    std::atomic<uint64_t> switches{0}; // connections made before a switch reopen
    bool identified = false;           // device and inode name the file the handles belong to
    dev_t device = 0;
    ino_t inode = 0;
    std::atomic<uint64_t> generation{1}; // changes whenever another file is the store
    // A log or index removed under an open connection: every connection
    // opened before reopens last moved closes at its next call, and none
    // opens while one of them is still open (SQLite would hand it the
    // process's old index). Counted under the lock.
    std::atomic<uint64_t> reopens{0};
    int open_connections = 0;
    bool reopen_pending = false;
};

SharedState &Shared()
{
    static SharedState *shared = new SharedState; // never destroyed: usable at exit
    return *shared;
}

// One thread's connection.
struct Store {
    // The choice as last copied from the shared state, and when.
    bool chosen = false;
    std::string chosen_path;
    uint64_t copied_switches = UINT64_MAX;
    std::string path; // the file the connection is for
    uint64_t switches = 0;
    uint64_t generation = 0;
    sqlite3 *db = nullptr;
    pid_t pid = 0;
    bool read_only = false; // the connection cannot write
    dev_t device = 0;
    ino_t inode = 0;
    int file = -1; // the file the connection is for, by a descriptor of its own (O_PATH)
    bool schema_ready = false;
    bool forked = false; // this is a child process, and the connection its parent's
    // Statements prepared once per connection, by their text.
    std::vector<std::pair<const char *, sqlite3_stmt *>> statements;
    // The answers of read calls, and the file's state they belong to.
    std::string answers_stamp;
    std::unordered_map<std::string, ReadAnswer> answers;
    // The store keeps a write-ahead log; its index header, mapped read-only
    // once this connection has read in that mode.
    bool wal = false;
    bool unchangeable = false; // opened as a file that does not change: no index
    const uint32_t *wal_index = nullptr;
    dev_t index_device = 0; // the index file mapped
    ino_t index_inode = 0;
    // The index and the log as this connection found them, kept open so
    // that their removal shows (no link left), and when to look next.
    int index_fd = -1;
    int log_fd = -1;
    Clock::time_point next_log_check{};
    uint64_t reopens = 0; // SharedState::reopens when this connection opened
    // Whether this process may write the file, as last asked, and the
    // file's state then (asked again when it changes: chmod, chown).
    bool access_known = false;
    bool access_writable = false;
    dev_t access_device = 0;
    ino_t access_inode = 0;
    struct timespec access_changed = {};
    // The moment the current call stops waiting for another process's lock,
    // and whether it waits at all.
    Clock::time_point give_up{};
    bool may_wait = true;
};

void CloseConnection(Store &store);

thread_local Store *thread_store = nullptr;

// Closes the thread's connection when the thread ends. A call made after
// that (from another thread-exit handler) gets a connection of its own
// again, which is then left for the process's end.
struct StoreCloser {
    ~StoreCloser()
    {
        if (!thread_store) return;
        CloseConnection(*thread_store);
        delete thread_store;
        thread_store = nullptr;
    }
};
thread_local StoreCloser store_closer;

// In a child after fork, only the thread that forked goes on.
void MarkForked()
{
    if (thread_store) thread_store->forked = true;
    // The parent's connections are none of the child's.
    Shared().open_connections = 0;
    Shared().reopen_pending = false;
}

Store &TheStore()
{
    static const int fork_watch = pthread_atfork(nullptr, nullptr, MarkForked);
    (void)fork_watch;
    if (!thread_store) {
        thread_store = new Store;
        (void)&store_closer;
    }
    return *thread_store;
}

LONG MapSqlite(int code)
{
    switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_NOTADB:
    case SQLITE_ERROR: // a database, but not laid out as a registry store
        return ERROR_BADDB;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_LOCK_VIOLATION;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_CANTWRITE;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

int WaitWhileBusy(void *context, int waits)
{
    const Store &store = *static_cast<const Store *>(context);
    if (!store.may_wait || Clock::now() >= store.give_up) return 0;
    usleep(waits < kShortBusyWaits ? kShortBusyWaitUs : 1000);
    return 1;
}

// Writers of one process take turns here. A turn's holder gives up on a
// store locked elsewhere after kLockWait; those waiting for their turn
// meanwhile give up with it rather than each waiting its own time after.
// (They poll: a timed wait on a mutex is not seen by ThreadSanitizer.)
struct WriteTurns {
    std::mutex turn;
    std::atomic<uint64_t> refused{0}; // turns that found the store locked elsewhere
};

WriteTurns &Turns()
{
    static WriteTurns *turns = new WriteTurns; // never destroyed: usable at exit
    return *turns;
}

// Takes the process's write turn: true, or false when the turns before it
// were refused the store meanwhile.
bool TakeWriteTurn(std::unique_lock<std::mutex> *lock)
{
    WriteTurns &turns = Turns();
    const uint64_t refused = turns.refused.load();
    *lock = std::unique_lock<std::mutex>(turns.turn, std::try_to_lock);
    for (int waits = 0; !lock->owns_lock(); ++waits) {
        if (turns.refused.load() != refused) return false;
        usleep(waits < kShortBusyWaits ? 20 : 200);
        lock->try_lock();
    }
    return true;
}

void UnmapWalIndex(Store &store)
{
    if (store.wal_index) munmap(const_cast<uint32_t *>(store.wal_index), 2 * kWalIndexHeader);
    store.wal_index = nullptr;
    if (store.index_fd >= 0) close(store.index_fd);
    if (store.log_fd >= 0) close(store.log_fd);
    store.index_fd = store.log_fd = -1;
}

// Maps the log's index header read-only, once the connection has read in
// write-ahead-log mode (so that SQLite has set the index up and keeps it
// while the connection is open).
void MapWalIndex(Store &store)
{
    if (store.wal_index || !store.db || store.unchangeable) return;
    const char *file = sqlite3_db_filename(store.db, "main");
    if (!file || !*file) return;
    const std::string index = std::string(file) + "-shm";
    const int fd = open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat info;
    void *mapped = MAP_FAILED;
    if (fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= 2 * kWalIndexHeader)
        mapped = mmap(nullptr, 2 * kWalIndexHeader, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return;
    }
    store.wal_index = static_cast<const uint32_t *>(mapped);
    store.index_device = info.st_dev;
    store.index_inode = info.st_ino;
    store.index_fd = fd;
    store.log_fd = open((std::string(file) + "-wal").c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
}

// Whether the log or its index that this connection has open was removed
// (or replaced) meanwhile: it would then read what no longer is and write
// where nobody reads. Looked at on every write, and on reads at most once
// a millisecond, so that a remembered read stays one system call.
bool LogOrIndexRemoved(Store &store, bool now)
{
    if (store.index_fd < 0) return false;
    if (!now) {
        const Clock::time_point at = Clock::now();
        if (at < store.next_log_check) return false;
        store.next_log_check = at + std::chrono::milliseconds(1);
    }
    struct stat info;
    if (fstat(store.index_fd, &info) != 0 || info.st_nlink == 0) return true;
    return store.log_fd >= 0 && (fstat(store.log_fd, &info) != 0 || info.st_nlink == 0);
}

// Closes a connection whose file was moved away or removed. SQLite then
// leaves that file's log and index beside the path, where the next file
// there would take them for its own: they are removed when the index is
// still the one this connection used.
void CloseMovedConnection(Store &store)
{
    const bool left_behind = store.wal_index && store.db;
    const char *name = store.db ? sqlite3_db_filename(store.db, "main") : nullptr;
    const std::string file = name ? name : "";
    const dev_t device = store.index_device;
    const ino_t inode = store.index_inode;
    CloseConnection(store);
    if (!left_behind || file.empty()) return;
    struct stat info;
    const std::string index = file + "-shm";
    if (stat(index.c_str(), &info) != 0 || info.st_dev != device || info.st_ino != inode) return;
    unlink((file + "-wal").c_str());
    unlink(index.c_str());
}

// The log's index header, when both copies agree and it is set up; false
// while a writer is between the two copies.
bool ReadWalIndex(const Store &store, uint32_t header[kWalIndexHeader / 4])
{
    constexpr size_t words = kWalIndexHeader / 4;
    uint32_t second[words];
    for (size_t i = 0; i < words; ++i) header[i] = __atomic_load_n(store.wal_index + i, __ATOMIC_ACQUIRE);
    for (size_t i = 0; i < words; ++i) second[i] = __atomic_load_n(store.wal_index + words + i, __ATOMIC_ACQUIRE);
    if (std::memcmp(header, second, kWalIndexHeader) != 0) return false;
    return reinterpret_cast<const unsigned char *>(header)[kWalIndexInit] == 1;
}

void MakeFolders(const std::string &file)
{
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        std::string folder = file.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// The file named by QM_REGISTRY, else the default place under the state
// folder (whose folders are made when the file is).
std::string DefaultPath(bool *under_state)
{
    *under_state = false;
    const char *named = std::getenv("QM_REGISTRY");
    if (named && *named) return named;
    const char *state = std::getenv("XDG_STATE_HOME");
    *under_state = true;
    if (state && *state == '/') return std::string(state) + "/qmutil/registry.sqlite";
    const char *home = std::getenv("HOME");
    if (!home || !*home) return std::string();
    return std::string(home) + "/.local/state/qmutil/registry.sqlite";
}

// Whether the file may be written: its permission bits decide, since root
// passes every access() check.
bool FileWritable(const struct stat &info)
{
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// Whether this process may write the file: its permission bits, and the
// system's answer for this process (another user's file, a read-only file
// system), asked again only when the file's state changed, so that a call
// makes no system call more. A store that may not be written is opened for
// reading rather than not at all.
bool WritableHere(Store &store, const struct stat &info)
{
    if (!FileWritable(info)) return false;
    if (!store.access_known || store.access_device != info.st_dev || store.access_inode != info.st_ino ||
        store.access_changed.tv_sec != info.st_ctim.tv_sec || store.access_changed.tv_nsec != info.st_ctim.tv_nsec) {
        store.access_writable = faccessat(AT_FDCWD, store.path.c_str(), W_OK, AT_EACCESS) == 0;
        store.access_known = true;
        store.access_device = info.st_dev;
        store.access_inode = info.st_ino;
        store.access_changed = info.st_ctim;
    }
    return store.access_writable;
}

void CloseConnection(Store &store)
{
    UnmapWalIndex(store);
    if (store.file >= 0) close(store.file);
    store.file = -1;
    // A connection inherited across fork belongs to the parent: leave it,
    // and its statements with it.
    if (store.db && store.pid == getpid()) {
        {
            SharedState &shared = Shared();
            std::lock_guard<std::mutex> guard(shared.lock);
            --shared.open_connections;
        }
        for (auto &cached : store.statements) sqlite3_finalize(cached.second);
        // The last connection to close folds the log into the file, unless
        // the file may not be written any more.
        struct stat info;
        if (stat(store.path.c_str(), &info) == 0 && !WritableHere(store, info))
            sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(store.db);
    }
    store.statements.clear();
    store.db = nullptr;
    store.schema_ready = false;
    store.wal = false;
    store.unchangeable = false;
    store.answers.clear();
    store.answers_stamp.clear();
}

// The connection's statement for the text, prepared on first use. Null
// with *code set when it cannot be prepared.
sqlite3_stmt *CachedStatement(Store &store, const char *sql, int *code)
{
    for (auto &cached : store.statements)
        if (cached.first == sql || std::strcmp(cached.first, sql) == 0) {
            *code = SQLITE_OK;
            return cached.second;
        }
    sqlite3_stmt *statement = nullptr;
    *code = sqlite3_prepare_v3(store.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (*code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    store.statements.emplace_back(sql, statement);
    return statement;
}

bool Exec(sqlite3 *db, const char *sql, int *code)
{
    *code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return *code == SQLITE_OK;
}

enum class Readiness { Ready, Empty, Damaged };

struct Prepared {
    Readiness readiness = Readiness::Empty;
    bool writable = false;
    LONG code = 0; // for Damaged
    struct stat info = {}; // the file, when Ready
};

// SQLite counts the memory it takes under one lock of the whole process
// unless told otherwise before its first use; every thread's connection
// then queues there (at 15 threads most of the lookups' lock waits). The
// counts serve nothing here: they are turned off once, where SQLite has
// not started yet (it refuses the change otherwise).
void UncountedSqliteMemory()
{
    static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)done;
}

void OpenConnection(Store &store, bool file_writable)
{
    UncountedSqliteMemory();
    int flags = file_writable ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    // The path names a file: one that starts like a URI is not taken as one.
    std::string file = store.path.compare(0, 5, "file:") == 0 ? "./" + store.path : store.path;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        if (db) sqlite3_close_v2(db);
        return;
    }
    struct stat info;
    if (stat(store.path.c_str(), &info) != 0) {
        sqlite3_close_v2(db);
        return;
    }
    sqlite3_busy_handler(db, WaitWhileBusy, &store);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    {
        // Handles name keys of one file: another file at the path starts afresh.
        SharedState &shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        if (!shared.identified || info.st_dev != shared.device || info.st_ino != shared.inode)
            shared.generation.fetch_add(1);
        shared.identified = true;
        shared.device = info.st_dev;
        shared.inode = info.st_ino;
        store.generation = shared.generation.load();
    }
    {
        SharedState &shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        ++shared.open_connections;
        store.reopens = shared.reopens.load();
    }
    store.db = db;
    store.pid = getpid();
    store.device = info.st_dev;
    store.inode = info.st_ino;
    store.file = open(store.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat own;
    if (store.file >= 0 && (fstat(store.file, &own) != 0 || own.st_dev != info.st_dev || own.st_ino != info.st_ino)) {
        close(store.file); // not the file opened (a link, or replaced meanwhile): the path is asked each time
        store.file = -1;
    }
    store.read_only = !file_writable || sqlite3_db_readonly(db, "main") == 1;
    store.schema_ready = false;
}

// The file as a URI that SQLite reads as a file that does not change
// (immutable=1): the name as a URI path, every byte but the unreserved
// ones and '/' percent-encoded, so that nothing in it is read as a
// parameter.
std::string UnchangeableUri(const std::string &file)
{
    std::string uri = "file:";
    for (unsigned char c : file) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            const char hex[] = "0123456789ABCDEF";
            uri += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return uri + "?immutable=1";
}

// A store file without write permission bits in log mode that SQLite cannot
// read as it is: its index is missing and cannot be made (a folder that
// may not be written) or may not be written. When no log stands beside it,
// the file holds every commit, and it is opened as a file that does not
// change (SQLite's immutable=1): no index, no locks. Nothing of the
// stand-in writes such a file; once it may be written again the
// connection is opened anew. True when the connection was replaced.
bool OpenUnchangeable(Store &store)
{
    const char *name = sqlite3_db_filename(store.db, "main");
    if (!name || !*name) return false;
    const std::string file = name;
    struct stat log;
    if (stat((file + "-wal").c_str(), &log) == 0 && log.st_size > 0) return false;
    const std::string uri = UnchangeableUri(file);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        if (db) sqlite3_close_v2(db);
        return false;
    }
    for (auto &cached : store.statements) sqlite3_finalize(cached.second);
    store.statements.clear();
    sqlite3_close_v2(store.db);
    store.db = db;
    sqlite3_busy_handler(db, WaitWhileBusy, &store);
    store.read_only = true;
    store.unchangeable = true;
    return true;
}

// Puts the store into write-ahead-log mode; a store made with a rollback
// journal keeps its data. While another process has the file open in the
// old mode the change cannot be made: the store then stays as it is, and
// a later write tries again.
void UseWriteAheadLog(Store &store)
{
    if (store.wal || store.read_only) return;
    store.may_wait = false;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(store.db, "PRAGMA journal_mode=WAL", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char *mode = sqlite3_column_text(statement, 0);
        store.wal = mode && std::strcmp(reinterpret_cast<const char *>(mode), "wal") == 0;
    }
    sqlite3_finalize(statement);
    store.may_wait = true;
}

// Makes sure the tables exist: 0, or the code of the failure.
int CheckSchema(Store &store)
{
    sqlite3_stmt *statement = nullptr;
    int code = sqlite3_prepare_v2(store.db,
                                  "SELECT count(*) FROM sqlite_master WHERE type='table'"
                                  " AND name IN ('keys', 'key_values')",
                                  -1, &statement, nullptr);
    int tables = 0;
    if (code == SQLITE_OK) {
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW) {
            tables = sqlite3_column_int(statement, 0);
            code = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_OK) return code;
    if (tables == 2) {
        store.schema_ready = true;
        return SQLITE_OK;
    }
    if (store.read_only) return SQLITE_READONLY;
    if (!Exec(store.db, "BEGIN IMMEDIATE", &code)) return code;
    int ignored;
    if (!Exec(store.db, kSchema, &code) || !Exec(store.db, "COMMIT", &code)) {
        Exec(store.db, "ROLLBACK", &ignored);
        return code;
    }
    UseWriteAheadLog(store);
    store.schema_ready = true;
    return SQLITE_OK;
}

Prepared Prepare(Store &store, bool check_log_now)
{
    Prepared prepared;
    SharedState &shared = Shared();
    uint64_t switches = shared.switches.load();
    if (switches != store.copied_switches) {
        std::lock_guard<std::mutex> guard(shared.lock);
        store.chosen = shared.chosen;
        store.chosen_path = shared.chosen_path;
        switches = store.copied_switches = shared.switches.load();
    }
    const uint64_t generation = shared.generation.load();
    bool under_state = false;
    std::string path = store.chosen ? store.chosen_path : DefaultPath(&under_state);
    // A switch, another path, or another file found by another thread.
    if (path != store.path || switches != store.switches || (store.db && generation != store.generation)) {
        CloseConnection(store);
        store.path = path;
        store.switches = switches;
    }
    if (store.path.empty()) return prepared;
    if (store.forked) {
        CloseConnection(store); // the parent's: left to it
        store.forked = false;
    }

    // While the connection's file keeps its name, its own descriptor tells
    // its state without a walk along the path; a file moved away, removed
    // or replaced by another moved over it has no name left, and the path
    // then tells what stands there now.
    struct stat info;
    bool exists = store.db && store.file >= 0 && fstat(store.file, &info) == 0 && info.st_nlink > 0;
    if (!exists) exists = stat(store.path.c_str(), &info) == 0;
    bool file_writable = !exists || WritableHere(store, info);
    if (!exists) {
        // A file made afresh may get the inode of the one removed.
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.identified = false;
    }
    if (store.db) {
        if (!exists || info.st_dev != store.device || info.st_ino != store.inode) {
            CloseMovedConnection(store); // another file now stands at the path
        } else if (store.read_only && file_writable) {
            CloseConnection(store); // it became writable: reopen for writing
        }
    }
    // A log or index removed under this process: its connections close
    // without folding the old log into the file (which would write stale
    // pages over newer ones and remove the log that now stands at the
    // path), and the store opens afresh once the last has closed; until
    // then calls fail rather than read what no longer is.
    if (store.db && (store.reopens != shared.reopens.load() || LogOrIndexRemoved(store, check_log_now))) {
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            if (store.reopens == shared.reopens.load()) {
                shared.reopens.fetch_add(1);
                shared.reopen_pending = true;
            }
        }
        sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        CloseConnection(store);
    }
    if (!store.db) {
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            if (shared.reopen_pending && shared.open_connections > 0) {
                prepared.readiness = Readiness::Damaged;
                prepared.code = ERROR_REGISTRY_IO_FAILED;
                return prepared;
            }
            shared.reopen_pending = false;
        }
        if (!exists && under_state) MakeFolders(store.path);
        OpenConnection(store, file_writable);
    }
    if (!store.db) return prepared;

    if (!store.schema_ready) {
        int code = CheckSchema(store);
        if ((code & 0xFF) == SQLITE_READONLY || (code & 0xFF) == SQLITE_CANTOPEN) {
            if (!file_writable && OpenUnchangeable(store)) code = CheckSchema(store);
        }
        LONG mapped = MapSqlite(code);
        if (code != SQLITE_OK && mapped != ERROR_ACCESS_DENIED) {
            prepared.readiness = Readiness::Damaged;
            prepared.code = mapped;
            return prepared;
        }
        if (!store.schema_ready) return prepared; // no tables and none can be made
    }
    prepared.readiness = Readiness::Ready;
    prepared.writable = file_writable && !store.read_only;
    // The schema may have just made the file.
    if (!exists && stat(store.path.c_str(), &info) != 0) info = {};
    prepared.info = info;
    return prepared;
}

// The store's state, read without taking a lock, so that a commit by any
// connection, here or in another process, shows. In write-ahead-log mode
// the log's index header, read from memory; with a rollback journal the
// file's identity, size and modification time and the header's change
// counter, which SQLite moves on with every commit there. Empty when it
// cannot be read (and for a store in log mode whose index is not mapped
// yet).
std::string ReadStamp(Store &store, const struct stat &info)
{
    if (store.wal_index) {
        uint32_t header[kWalIndexHeader / 4];
        if (!ReadWalIndex(store, header)) return std::string();
        std::string stamp(reinterpret_cast<const char *>(&store.generation), sizeof store.generation);
        stamp.append(reinterpret_cast<const char *>(header), kWalIndexHeader);
        return stamp;
    }
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(store.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return std::string();
    unsigned char header[28];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::string();
    if (header[18] == 2 && header[19] == 2) store.wal = true;
    if (header[18] != 1 || header[19] != 1) return std::string();
    const int64_t fields[] = {static_cast<int64_t>(store.generation), static_cast<int64_t>(info.st_size),
                              static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec)};
    std::string stamp(reinterpret_cast<const char *>(fields), sizeof fields);
    stamp.append(reinterpret_cast<const char *>(header + 24), 4);
    return stamp;
}

// One use of a cached statement: reset and unbound when it goes, ready for
// the next.
class Statement {
public:
    Statement(sqlite3 *, const char *sql) { handle_ = CachedStatement(TheStore(), sql, &code_); }
    ~Statement()
    {
        if (handle_) {
            sqlite3_reset(handle_);
            sqlite3_clear_bindings(handle_);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void Bind(int index, int64_t value)
    {
        if (code_ == SQLITE_OK) code_ = sqlite3_bind_int64(handle_, index, value);
    }
    void Bind(int index, const std::string &text)
    {
        if (code_ == SQLITE_OK)
            code_ = sqlite3_bind_text(handle_, index, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT);
    }
    void BindBlob(int index, const BYTE *data, DWORD size)
    {
        if (code_ != SQLITE_OK) return;
        // An empty value is an empty blob, not NULL.
        code_ = size == 0 ? sqlite3_bind_zeroblob(handle_, index, 0)
                          : sqlite3_bind_blob64(handle_, index, data, size, SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or a failure.
    int Step()
    {
        if (code_ != SQLITE_OK) return code_;
        int code = sqlite3_step(handle_);
        if (code != SQLITE_ROW && code != SQLITE_DONE) code_ = code;
        return code;
    }
    sqlite3_stmt *get() const { return handle_; }

private:
    sqlite3_stmt *handle_ = nullptr;
    int code_ = SQLITE_OK;
};

// BEGIN, COMMIT or ROLLBACK, through the connection's own statement.
bool Control(Store &store, const char *sql, int *code)
{
    sqlite3_stmt *statement = CachedStatement(store, sql, code);
    if (!statement) return false;
    int stepped = sqlite3_step(statement);
    sqlite3_reset(statement);
    *code = stepped == SQLITE_DONE ? SQLITE_OK : stepped;
    return *code == SQLITE_OK;
}

} // namespace

int32_t SwitchStore(const char *path)
{
    {
        // Reopened even when it is the same file, so that its state is read anew.
        SharedState &shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.chosen = path && *path;
        shared.chosen_path = shared.chosen ? path : "";
        shared.switches.fetch_add(1);
    }
    Store &store = TheStore();
    Prepare(store, true);
    // A damaged store was opened: its calls report the damage themselves.
    return store.db ? 0 : ERROR_REGISTRY_IO_FAILED;
}

std::string CurrentStorePath(bool make_folders)
{
    bool under_state = false;
    std::string path;
    {
        SharedState &shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        path = shared.chosen ? shared.chosen_path : DefaultPath(&under_state);
    }
    if (make_folders && under_state && !path.empty()) MakeFolders(path);
    return path;
}

int32_t CopyStore(const char *from, const char *to)
{
    constexpr int32_t kErrorAlreadyExists = 183;
    if (!to || !*to) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (from && *from) {
        path = from;
    } else {
        SharedState &shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        bool under_state = false;
        path = shared.chosen ? shared.chosen_path : DefaultPath(&under_state);
    }
    struct stat store_info;
    if (path.empty() || stat(path.c_str(), &store_info) != 0) return ERROR_FILE_NOT_FOUND;
    struct stat target_info;
    if (lstat(to, &target_info) == 0) return kErrorAlreadyExists;
    // A log beside the store is left as it was found (not folded into the
    // file when this connection closes); one that SQLite makes for this
    // read alone it removes again.
    struct stat log;
    const bool had_log = stat((path + "-wal").c_str(), &log) == 0;
    // A store that may not be written and has no log beside it holds every
    // commit in its file and cannot change: it is read as such, so that no
    // log or index is left beside it.
    const bool writable = FileWritable(store_info);
    std::string source = path.compare(0, 5, "file:") == 0 ? "./" + path : path;
    int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (!writable && !had_log) {
        char *absolute = realpath(path.c_str(), nullptr);
        if (absolute) {
            source = UnchangeableUri(absolute);
            flags |= SQLITE_OPEN_URI;
            std::free(absolute);
        }
    }
    sqlite3 *db = nullptr;
    int code = sqlite3_open_v2(source.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        if (db) sqlite3_close_v2(db);
        return MapSqlite(code);
    }
    if (had_log || !writable)
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, kStoreLockWaitMs);
    const std::string target = std::string(to).compare(0, 5, "file:") == 0 ? std::string("./") + to : to;
    sqlite3 *copy = nullptr;
    code = sqlite3_open_v2(target.c_str(), &copy,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code == SQLITE_OK) {
        // One step copies every page inside one read transaction of the
        // store: a writer meanwhile cannot tear the copy.
        sqlite3_backup *backup = sqlite3_backup_init(copy, "main", db, "main");
        if (!backup) {
            code = sqlite3_errcode(copy);
        } else {
            code = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            code = code == SQLITE_DONE ? finished : code;
        }
    }
    if (copy) sqlite3_close_v2(copy);
    sqlite3_close_v2(db);
    if (code != SQLITE_OK) {
        unlink(to);
        unlink((std::string(to) + "-wal").c_str());
        unlink((std::string(to) + "-shm").c_str());
        unlink((std::string(to) + "-journal").c_str());
        return MapSqlite(code) == ERROR_SUCCESS ? ERROR_REGISTRY_IO_FAILED : MapSqlite(code);
    }
    return ERROR_SUCCESS;
}

StoreTransaction::StoreTransaction(bool write) : write_(write)
{
    Store &store = TheStore();
    if (write && !TakeWriteTurn(&write_turn_)) {
        generation_ = store.db ? store.generation : Shared().generation.load();
        status_ = ERROR_LOCK_VIOLATION;
        return;
    }
    store.may_wait = true;
    store.give_up = Clock::now() + kLockWait;
    Prepared prepared = Prepare(store, write);
    generation_ = store.generation;
    if (prepared.readiness == Readiness::Damaged) {
        status_ = prepared.code;
        return;
    }
    if (write && (prepared.readiness != Readiness::Ready || !prepared.writable)) {
        status_ = ERROR_ACCESS_DENIED;
        return;
    }
    if (prepared.readiness == Readiness::Empty) {
        empty_ = true;
        return;
    }
    if (write) {
        UseWriteAheadLog(store);
        status_ = Begun();
    } else {
        stamp_ = ReadStamp(store, prepared.info);
    }
}

// A read begins its transaction with its first statement, so that a call
// answered from what the thread remembers begins none.
LONG StoreTransaction::Begun()
{
    if (open_) return ERROR_SUCCESS;
    int code;
    if (!Control(TheStore(), write_ ? "BEGIN IMMEDIATE" : "BEGIN", &code)) return Fail(code);
    open_ = true;
    return ERROR_SUCCESS;
}

StoreTransaction::~StoreTransaction()
{
    Store &store = TheStore();
    if (open_ && store.db && !sqlite3_get_autocommit(store.db)) {
        int ignored;
        Control(store, "ROLLBACK", &ignored);
    }
}

LONG StoreTransaction::Fail(int sqlite_code)
{
    LONG code = MapSqlite(sqlite_code);
    // Those waiting for this write's turn give up with it.
    if (write_ && code == ERROR_LOCK_VIOLATION) Turns().refused.fetch_add(1);
    return code == ERROR_SUCCESS ? ERROR_REGISTRY_IO_FAILED : code;
}

LONG StoreTransaction::FindChild(int64_t parent, const std::string &name, int64_t *child)
{
    if (empty_) return ERROR_FILE_NOT_FOUND;
    if (LONG code = Begun(); code != ERROR_SUCCESS) return code;
    Statement statement(TheStore().db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    statement.Bind(1, parent);
    statement.Bind(2, name);
    int code = statement.Step();
    if (code == SQLITE_ROW) {
        *child = sqlite3_column_int64(statement.get(), 0);
        return ERROR_SUCCESS;
    }
    return code == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Fail(code);
}

LONG StoreTransaction::KeyExists(int64_t key)
{
    if (empty_) return key == kRootKey ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    if (LONG code = Begun(); code != ERROR_SUCCESS) return code;
    Statement statement(TheStore().db, "SELECT 1 FROM keys WHERE id = ?1");
    statement.Bind(1, key);
    int code = statement.Step();
    if (code == SQLITE_ROW) return ERROR_SUCCESS;
    return code == SQLITE_DONE ? ERROR_KEY_DELETED : Fail(code);
}

LONG StoreTransaction::CreateChild(int64_t parent, const std::string &name, int64_t *child)
{
    if (!write_ || !open_) return ERROR_ACCESS_DENIED;
    sqlite3 *db = TheStore().db;
    Statement statement(db, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
    statement.Bind(1, parent);
    statement.Bind(2, name);
    int code = statement.Step();
    if (code != SQLITE_DONE) return Fail(code);
    *child = sqlite3_last_insert_rowid(db);
    return ERROR_SUCCESS;
}

LONG StoreTransaction::HasChildren(int64_t key, bool *has_children)
{
    *has_children = false;
    if (empty_) return ERROR_SUCCESS;
    if (LONG code = Begun(); code != ERROR_SUCCESS) return code;
    Statement statement(TheStore().db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    statement.Bind(1, key);
    int code = statement.Step();
    if (code == SQLITE_ROW) {
        *has_children = true;
        return ERROR_SUCCESS;
    }
    return code == SQLITE_DONE ? ERROR_SUCCESS : Fail(code);
}

LONG StoreTransaction::DeleteKey(int64_t key)
{
    if (!write_ || !open_) return ERROR_ACCESS_DENIED;
    sqlite3 *db = TheStore().db;
    {
        Statement values(db, "DELETE FROM key_values WHERE key = ?1");
        values.Bind(1, key);
        int code = values.Step();
        if (code != SQLITE_DONE) return Fail(code);
    }
    Statement keys(db, "DELETE FROM keys WHERE id = ?1");
    keys.Bind(1, key);
    int code = keys.Step();
    return code == SQLITE_DONE ? ERROR_SUCCESS : Fail(code);
}

LONG StoreTransaction::ReadValue(int64_t key, const std::string &name, DWORD *type,
                                 std::vector<BYTE> *data)
{
    if (empty_) return ERROR_FILE_NOT_FOUND;
    if (LONG code = Begun(); code != ERROR_SUCCESS) return code;
    Statement statement(TheStore().db,
                        "SELECT type, data FROM key_values WHERE key = ?1 AND name = ?2");
    statement.Bind(1, key);
    statement.Bind(2, name);
    int code = statement.Step();
    if (code == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (code != SQLITE_ROW) return Fail(code);
    *type = static_cast<DWORD>(sqlite3_column_int64(statement.get(), 0));
    const BYTE *bytes = static_cast<const BYTE *>(sqlite3_column_blob(statement.get(), 1));
    int size = sqlite3_column_bytes(statement.get(), 1);
    if (size > 0 && bytes) {
        data->assign(bytes, bytes + size);
    } else if (size > 0) {
        return Fail(sqlite3_errcode(TheStore().db));
    } else {
        data->clear();
    }
    return ERROR_SUCCESS;
}

LONG StoreTransaction::WriteValue(int64_t key, const std::string &name, DWORD type,
                                  const BYTE *data, DWORD size)
{
    if (!write_ || !open_) return ERROR_ACCESS_DENIED;
    Statement statement(TheStore().db,
                        "INSERT INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                        " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type,"
                        " data = excluded.data");
    statement.Bind(1, key);
    statement.Bind(2, name);
    statement.Bind(3, static_cast<int64_t>(type));
    statement.BindBlob(4, data, size);
    int code = statement.Step();
    return code == SQLITE_DONE ? ERROR_SUCCESS : Fail(code);
}

LONG StoreTransaction::DeleteValue(int64_t key, const std::string &name)
{
    if (!write_ || !open_) return ERROR_ACCESS_DENIED;
    sqlite3 *db = TheStore().db;
    Statement statement(db, "DELETE FROM key_values WHERE key = ?1 AND name = ?2");
    statement.Bind(1, key);
    statement.Bind(2, name);
    int code = statement.Step();
    if (code != SQLITE_DONE) return Fail(code);
    return sqlite3_changes(db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG StoreTransaction::Commit()
{
    if (!open_) return status_;
    int code;
    if (!Control(TheStore(), "COMMIT", &code)) {
        int ignored;
        Control(TheStore(), "ROLLBACK", &ignored);
        open_ = false;
        return Fail(code);
    }
    open_ = false;
    if (write_) {
        // This connection's own change: what it remembered is out of date.
        Store &store = TheStore();
        store.answers.clear();
        store.answers_stamp.clear();
        if (store.wal) MapWalIndex(store);
    }
    return ERROR_SUCCESS;
}

const ReadAnswer *StoreTransaction::Recall(const std::string &question)
{
    Store &store = TheStore();
    if (stamp_.empty() || stamp_ != store.answers_stamp) return nullptr;
    auto found = store.answers.find(question);
    return found == store.answers.end() ? nullptr : &found->second;
}

void StoreTransaction::Remember(const std::string &question, ReadAnswer answer)
{
    Store &store = TheStore();
    if (!open_ || write_) return;
    // The transaction has read: in log mode SQLite has set the index up.
    if (store.wal) MapWalIndex(store);
    if (stamp_.empty()) return;
    // Kept only when the store's state under the transaction's lock is the
    // one seen when it began: then the stamp names the state the answer
    // was found in.
    struct stat info = {};
    if (!store.wal_index && stat(store.path.c_str(), &info) != 0) return;
    std::string stamp = ReadStamp(store, info);
    if (stamp.empty() || stamp != stamp_) return;
    if (stamp != store.answers_stamp || store.answers.size() >= kMostAnswers) {
        store.answers.clear();
        store.answers_stamp = stamp;
    }
    store.answers[question] = std::move(answer);
}

} // namespace qmwin32
