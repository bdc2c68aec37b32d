// The registry's SQLite store, as the registry functions see it. Every call
// works in one StoreTransaction on its thread's own connection, so that
// calls on different threads run side by side.
//
// Codes: a store that cannot be written (its file has no write permission
// bits, or SQLite reports it read-only) gives ERROR_ACCESS_DENIED to every
// write. A file that is not a database, or a database that is not a
// registry store, gives ERROR_BADDB; a damaged database (corrupt pages, a
// truncated file) gives ERROR_REGISTRY_CORRUPT; a store that another
// process keeps locked for longer than kStoreLockWaitMs gives
// ERROR_LOCK_VIOLATION (a write held up by another's write; a read only
// when the store still has a rollback journal and another process is
// committing to it); other I/O failures give ERROR_REGISTRY_IO_FAILED.
#ifndef QMWIN32_REGISTRY_STORE_H
#define QMWIN32_REGISTRY_STORE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qmwin32 {

// How long a call waits for a lock that another process holds on the
// store, counted from the moment the call has its turn among the
// process's writers.
constexpr int kStoreLockWaitMs = 500;

// The key that HKEY_LOCAL_MACHINE stands for.
constexpr int64_t kRootKey = 1;

// Switches to the store at path (null or empty: the default place). 0, or
// ERROR_REGISTRY_IO_FAILED when it cannot be opened or created. Every
// thread's connection follows on its next call.
int32_t SwitchStore(const char *path);

// The file of the store that the registry calls use now: the one chosen,
// else the default place (whose folders are made when make_folders is
// set). Empty when there is none (no home folder).
std::string CurrentStorePath(bool make_folders);

// Copies the committed state of the store at from (null or empty: the one
// the calls use now) into a new file at to, which must not exist: 0,
// ERROR_FILE_NOT_FOUND when no store stands at from (nothing is made), 183
// when to exists, or the store's code. The store copied from is neither
// created nor written.
int32_t CopyStore(const char *from, const char *to);

// What a read call found in the store: the key's state, and the key or the
// value that the call looked for.
struct ReadAnswer {
    LONG key_code = 0; // 0 or ERROR_KEY_DELETED
    LONG code = 0;     // 0 or ERROR_FILE_NOT_FOUND
    int64_t key = 0;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class StoreTransaction {
public:
    // Opens the store when needed and begins a transaction: IMMEDIATE for
    // writes.
    explicit StoreTransaction(bool write);
    ~StoreTransaction();
    StoreTransaction(const StoreTransaction &) = delete;
    StoreTransaction &operator=(const StoreTransaction &) = delete;

    // 0 when the transaction runs (or, for a read, when there is no store
    // to read: then no key below the root exists); otherwise the code that
    // the call returns.
    LONG Status() const { return status_; }
    // Handles belong to one store: this changes whenever the store does.
    uint64_t Generation() const { return generation_; }

    // 0 or ERROR_FILE_NOT_FOUND.
    LONG FindChild(int64_t parent, const std::string &name, int64_t *child);
    // 0 or ERROR_KEY_DELETED.
    LONG KeyExists(int64_t key);
    LONG CreateChild(int64_t parent, const std::string &name, int64_t *child);
    LONG HasChildren(int64_t key, bool *has_children);
    // Deletes the key and its values.
    LONG DeleteKey(int64_t key);
    // 0 or ERROR_FILE_NOT_FOUND.
    LONG ReadValue(int64_t key, const std::string &name, DWORD *type, std::vector<BYTE> *data);
    LONG WriteValue(int64_t key, const std::string &name, DWORD type, const BYTE *data,
                    DWORD size);
    // 0 or ERROR_FILE_NOT_FOUND.
    LONG DeleteValue(int64_t key, const std::string &name);
    LONG Commit();

    // A read call's answer as this thread last found it, while the store is
    // unchanged since (the log's index header in memory; for a store with a
    // rollback journal the file's identity, size, time and SQLite's change
    // counter, read without a lock); null otherwise. Such a call takes no
    // lock and reads no table.
    const ReadAnswer *Recall(const std::string &question);
    // Keeps the answer that this transaction found, before it commits.
    void Remember(const std::string &question, ReadAnswer answer);

private:
    LONG Fail(int sqlite_code);
    LONG Begun();

    // Writers of one process take turns here rather than in SQLite's
    // busy waits, which sleep longer the longer a writer has waited.
    std::unique_lock<std::mutex> write_turn_;
    bool write_ = false;
    bool open_ = false; // a transaction was begun and is not finished yet
    bool empty_ = false;
    LONG status_ = 0;
    uint64_t generation_ = 0;
    std::string stamp_; // the file's state when the transaction began
};

} // namespace qmwin32

#endif
