// The registry's SQLite store, as the registry functions see it. Every call
// holds RegistryLock() and works in one StoreTransaction.
//
// Codes: a store that cannot be written (its file has no write permission
// bits, or SQLite reports it read-only) gives ERROR_ACCESS_DENIED to every
// write. A file that is not a database, or a database that is not a
// registry store, gives ERROR_BADDB; a damaged database (corrupt pages, a
// truncated file) gives ERROR_REGISTRY_CORRUPT; other I/O failures, and a
// store that stays locked past the busy timeout, give
// ERROR_REGISTRY_IO_FAILED.
#ifndef QMWIN32_REGISTRY_STORE_H
#define QMWIN32_REGISTRY_STORE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win32.h"

namespace qmwin32 {

// The key that HKEY_LOCAL_MACHINE stands for.
constexpr int64_t kRootKey = 1;

std::mutex &RegistryLock();

// Switches to the store at path (null or empty: the default place). 0, or
// ERROR_REGISTRY_IO_FAILED when it cannot be opened or created.
int32_t SwitchStore(const char *path);

class StoreTransaction {
public:
    // Opens the store when needed and begins a transaction: IMMEDIATE for
    // writes. RegistryLock() must be held.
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

private:
    LONG Fail(int sqlite_code);

    bool write_ = false;
    bool open_ = false; // a transaction was begun and is not finished yet
    bool empty_ = false;
    LONG status_ = 0;
    uint64_t generation_ = 0;
};

} // namespace qmwin32

#endif
