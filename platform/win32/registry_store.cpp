// The registry's SQLite store: one connection per thread (a child after
// fork opens its own), one transaction per call, rollback journal and
// synchronous=FULL so that a call's change is on disk when it returns and
// several processes can share the file, read-only files included. A
// thread remembers the answers of its read calls while the file stays
// unchanged, as the registry itself answers reads from memory.
#include "registry_store.h"

#include <sqlite3.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qmwin32 {
namespace {

// How long a call waits for a store that another process has locked: 100
// short waits, then waits of a millisecond, 15 seconds in all.
constexpr int kShortBusyWaits = 100;
constexpr int kShortBusyWaitUs = 100;
constexpr int kBusyWaits = kShortBusyWaits + 14990;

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
    bool schema_ready = false;
    bool forked = false; // this is a child process, and the connection its parent's
    // Statements prepared once per connection, by their text.
    std::vector<std::pair<const char *, sqlite3_stmt *>> statements;
    // The answers of read calls, and the file's state they belong to.
    std::string answers_stamp;
    std::unordered_map<std::string, ReadAnswer> answers;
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
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_CANTWRITE;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

int WaitWhileBusy(void *, int waits)
{
    if (waits >= kBusyWaits) return 0;
    usleep(waits < kShortBusyWaits ? kShortBusyWaitUs : 1000);
    return 1;
}

std::mutex &WriteTurns()
{
    static std::mutex *turns = new std::mutex; // never destroyed: usable at exit
    return *turns;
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

void CloseConnection(Store &store)
{
    // A connection inherited across fork belongs to the parent: leave it,
    // and its statements with it.
    if (store.db && store.pid == getpid()) {
        for (auto &cached : store.statements) sqlite3_finalize(cached.second);
        sqlite3_close_v2(store.db);
    }
    store.statements.clear();
    store.db = nullptr;
    store.schema_ready = false;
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

// Whether the file may be written: its permission bits decide, since root
// passes every access() check.
bool FileWritable(const struct stat &info)
{
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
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

void OpenConnection(Store &store, bool file_writable)
{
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
    sqlite3_busy_handler(db, WaitWhileBusy, nullptr);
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
    store.db = db;
    store.pid = getpid();
    store.device = info.st_dev;
    store.inode = info.st_ino;
    store.read_only = !file_writable || sqlite3_db_readonly(db, "main") == 1;
    store.schema_ready = false;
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
    // A store made by someone else in WAL mode goes back to a rollback
    // journal, which also serves read-only files.
    Exec(store.db, "PRAGMA journal_mode=DELETE", &ignored);
    store.schema_ready = true;
    return SQLITE_OK;
}

Prepared Prepare(Store &store)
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

    struct stat info;
    bool exists = stat(store.path.c_str(), &info) == 0;
    bool file_writable = !exists || FileWritable(info);
    if (!exists) {
        // A file made afresh may get the inode of the one removed.
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.identified = false;
    }
    if (store.db) {
        if (!exists || info.st_dev != store.device || info.st_ino != store.inode) {
            CloseConnection(store); // another file now stands at the path
        } else if (store.read_only && file_writable) {
            CloseConnection(store); // it became writable: reopen for writing
        }
    }
    if (!store.db) {
        if (!exists && under_state) MakeFolders(store.path);
        OpenConnection(store, file_writable);
    }
    if (!store.db) return prepared;

    if (!store.schema_ready) {
        int code = CheckSchema(store);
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

// The store file's state, read without taking a lock: its identity, size
// and modification time, and the header's change counter, which SQLite
// moves on with every commit in a rollback-journal store (so a commit by
// any connection, here or in another process, shows). Empty when it
// cannot be read or the store keeps a write-ahead log, whose commits leave
// the counter alone.
std::string ReadStamp(Store &store, const struct stat &info)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(store.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return std::string();
    unsigned char header[28];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::string();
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
    Prepare(store);
    // A damaged store was opened: its calls report the damage themselves.
    return store.db ? 0 : ERROR_REGISTRY_IO_FAILED;
}

StoreTransaction::StoreTransaction(bool write) : write_(write)
{
    if (write) write_turn_ = std::unique_lock<std::mutex>(WriteTurns());
    Store &store = TheStore();
    Prepared prepared = Prepare(store);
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
        TheStore().answers.clear();
        TheStore().answers_stamp.clear();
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
    if (!open_ || write_ || stamp_.empty()) return;
    // Kept only when the file's state under the transaction's lock is the
    // one seen when it began: then the stamp names the state the answer
    // was found in.
    struct stat info;
    if (stat(store.path.c_str(), &info) != 0) return;
    std::string stamp = ReadStamp(store, info);
    if (stamp.empty() || stamp != stamp_) return;
    if (stamp != store.answers_stamp || store.answers.size() >= kMostAnswers) {
        store.answers.clear();
        store.answers_stamp = stamp;
    }
    store.answers[question] = std::move(answer);
}

} // namespace qmwin32
