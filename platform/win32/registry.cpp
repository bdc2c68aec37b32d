// The registry functions over the SQLite store: HKEY_LOCAL_MACHINE and the
// keys below it. A handle is a number from a table of open handles (never a
// pointer that is followed); it names its key by the key's id, which is
// never reused, so a handle whose key was deleted meanwhile is detected.
// The table is the only thing the threads share: each has its own
// connection to the store, and the table is kept in shards, a handle's
// shard (the thread slot of the thread that made it) written in its value,
// so that threads rarely meet there either.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qmwin32.h"
#include "registry_store.h"
#include "qmcommon/thread_slots.h"

namespace qmwin32 {
namespace {

constexpr LONG kErrorBadPathname = 161;
constexpr LONG kErrorNoAccess = 998;

constexpr REGSAM kMaximumAllowed = 0x02000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericRead = 0x80000000u;

constexpr uintptr_t kPredefinedFirst = 0x80000000u;
constexpr uintptr_t kPredefinedLast = 0x80000006u;

struct OpenKey {
    int64_t key;
    REGSAM rights;
    uint64_t generation;
};

constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleShards = qmcommon::kThreadSlots;

struct alignas(64) HandleShard {
    std::mutex lock;
    std::unordered_map<uintptr_t, OpenKey> open;
    uintptr_t next = 0;
};

struct HandleTable {
    HandleShard shards[kHandleShards];
};

HandleTable &Handles()
{
    static HandleTable *table = new HandleTable; // never destroyed: usable at exit
    return *table;
}

HandleShard &ShardOf(HKEY handle)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    return Handles().shards[((value - kFirstHandle) >> 2) % kHandleShards];
}

REGSAM RightsOf(REGSAM access)
{
    if (access & (kMaximumAllowed | kGenericAll)) return KEY_ALL_ACCESS;
    REGSAM rights = access & KEY_ALL_ACCESS;
    if (access & (kGenericRead | kGenericExecute)) rights |= KEY_READ;
    if (access & kGenericWrite) rights |= KEY_WRITE;
    return rights;
}

bool IsPredefined(HKEY key)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    return value >= kPredefinedFirst && value <= kPredefinedLast;
}

// The key a handle stands for, from the table and before the store is
// asked: 0, ERROR_INVALID_HANDLE, ERROR_KEY_DELETED (a handle of another
// store) or the transaction's failure.
LONG HandleKey(HKEY handle, StoreTransaction &transaction, OpenKey *out)
{
    if (handle == HKEY_LOCAL_MACHINE) {
        *out = OpenKey{kRootKey, KEY_ALL_ACCESS, transaction.Generation()};
    } else {
        HandleShard &shard = ShardOf(handle);
        std::lock_guard<std::mutex> guard(shard.lock);
        auto found = shard.open.find(reinterpret_cast<uintptr_t>(handle));
        if (found == shard.open.end()) return ERROR_INVALID_HANDLE;
        *out = found->second;
        if (out->generation != transaction.Generation()) return ERROR_KEY_DELETED;
    }
    return transaction.Status();
}

// Whether the handle's key is still in the store: 0 or ERROR_KEY_DELETED
// (the root always is).
LONG KeyStillThere(const OpenKey &base, StoreTransaction &transaction)
{
    return base.key == kRootKey ? ERROR_SUCCESS : transaction.KeyExists(base.key);
}

// The key a handle stands for, for a call that needs the rights `needed`:
// checked against the table, then the store (the transaction running, the
// key still there), then the handle's rights. 0, ERROR_INVALID_HANDLE,
// ERROR_KEY_DELETED, the transaction's failure or ERROR_ACCESS_DENIED.
LONG Resolve(HKEY handle, StoreTransaction &transaction, REGSAM needed, OpenKey *out)
{
    LONG code = HandleKey(handle, transaction, out);
    if (code == ERROR_SUCCESS) code = KeyStillThere(*out, transaction);
    if (code != ERROR_SUCCESS) return code;
    if ((out->rights & needed) != needed) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HKEY NewHandle(int64_t key, REGSAM access, uint64_t generation)
{
    const uintptr_t own_shard = qmcommon::ThreadSlot();
    HandleShard &shard = Handles().shards[own_shard];
    std::lock_guard<std::mutex> guard(shard.lock);
    const uintptr_t value = kFirstHandle + ((shard.next++ * kHandleShards + own_shard) << 2);
    shard.open.emplace(value, OpenKey{key, RightsOf(access), generation});
    return reinterpret_cast<HKEY>(value);
}

// Splits a backslash-separated path. As on Windows, a path may not start
// with a backslash, and repeated or trailing backslashes separate nothing.
LONG SplitPath(const char *path, std::vector<std::string> *parts)
{
    parts->clear();
    if (!path || !*path) return ERROR_SUCCESS;
    if (*path == '\\') return kErrorBadPathname;
    std::string part;
    for (const char *p = path;; ++p) {
        if (*p == '\\' || *p == 0) {
            if (!part.empty()) parts->push_back(part);
            part.clear();
            if (*p == 0) break;
        } else {
            part.push_back(*p);
        }
    }
    return ERROR_SUCCESS;
}

// The key that the path's parts name below the base key.
LONG FindBelow(int64_t base, StoreTransaction &transaction, const std::vector<std::string> &parts,
               int64_t *key)
{
    int64_t current = base;
    for (const std::string &part : parts) {
        LONG code = transaction.FindChild(current, part, &current);
        if (code != ERROR_SUCCESS) return code;
    }
    *key = current;
    return ERROR_SUCCESS;
}

// The key that the path's parts name below the handle's key.
LONG FindPath(HKEY handle, StoreTransaction &transaction, const std::vector<std::string> &parts,
              int64_t *key)
{
    OpenKey base;
    LONG code = Resolve(handle, transaction, 0, &base);
    if (code != ERROR_SUCCESS) return code;
    return FindBelow(base.key, transaction, parts, key);
}

// A read call's question, for the answers a thread remembers: the call,
// the key it starts from and the name it looks for.
std::string Question(char call, int64_t key, const char *name)
{
    std::string question(1, call);
    question.append(reinterpret_cast<const char *>(&key), sizeof key);
    if (name) question.append(name);
    return question;
}

// Whether a code describes what the store holds (and so may be
// remembered), not a failure to read it.
bool Found(LONG code, LONG not_there)
{
    return code == ERROR_SUCCESS || code == not_there;
}

// The answer to a read call about the handle's key: as this thread
// remembers it, or found in the store (whether the key is still there,
// then look_up's ERROR_SUCCESS or ERROR_FILE_NOT_FOUND) and remembered.
// ERROR_SUCCESS with *answer set, or the store's failure.
template <typename LookUp>
LONG AnswerRead(StoreTransaction &transaction, const OpenKey &base, const std::string &question,
                LookUp look_up, ReadAnswer &found, const ReadAnswer **answer)
{
    *answer = transaction.Recall(question);
    if (*answer) return ERROR_SUCCESS;
    found.key_code = KeyStillThere(base, transaction);
    if (!Found(found.key_code, ERROR_KEY_DELETED)) return found.key_code;
    if (found.key_code == ERROR_SUCCESS) {
        found.code = look_up(found);
        if (!Found(found.code, ERROR_FILE_NOT_FOUND)) return found.code;
    }
    transaction.Remember(question, found);
    LONG code = transaction.Commit();
    if (code == ERROR_SUCCESS) *answer = &found;
    return code;
}

std::string ValueName(LPCSTR name)
{
    return name ? std::string(name) : std::string();
}

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

} // namespace
} // namespace qmwin32

using namespace qmwin32;

extern "C" LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM access, PHKEY result)
{
    if (!result) return ERROR_INVALID_PARAMETER;
    // As on Windows, the predefined key itself is the answer for no sub key.
    if (key == HKEY_LOCAL_MACHINE && (!sub_key || !*sub_key)) {
        *result = HKEY_LOCAL_MACHINE;
        return ERROR_SUCCESS;
    }
    *result = nullptr;
    std::vector<std::string> parts;
    LONG code = SplitPath(sub_key, &parts);
    if (code != ERROR_SUCCESS) return code;

    StoreTransaction transaction(false);
    OpenKey base;
    code = HandleKey(key, transaction, &base);
    if (code != ERROR_SUCCESS) return code;
    ReadAnswer found;
    const ReadAnswer *answer;
    code = AnswerRead(
        transaction, base, Question('k', base.key, sub_key),
        [&](ReadAnswer &out) { return FindBelow(base.key, transaction, parts, &out.key); }, found, &answer);
    if (code != ERROR_SUCCESS) return code;
    if (answer->key_code != ERROR_SUCCESS) return answer->key_code;
    if (answer->code != ERROR_SUCCESS) return answer->code;
    *result = NewHandle(answer->key, access, transaction.Generation());
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR, DWORD,
                                       REGSAM access, LPSECURITY_ATTRIBUTES, PHKEY result,
                                       LPDWORD disposition)
{
    if (!result) return ERROR_BADKEY;
    if (reserved) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string> parts;
    LONG code = SplitPath(sub_key, &parts);
    if (code != ERROR_SUCCESS) return code;

    StoreTransaction transaction(true);
    OpenKey base;
    code = Resolve(key, transaction, 0, &base);
    if (code != ERROR_SUCCESS) return code;

    int64_t current = base.key;
    bool created = false;
    for (const std::string &part : parts) {
        int64_t child;
        code = created ? ERROR_FILE_NOT_FOUND : transaction.FindChild(current, part, &child);
        if (code == ERROR_FILE_NOT_FOUND) {
            // Creating below the handle's key needs the right to do so.
            if (!(base.rights & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            code = transaction.CreateChild(current, part, &child);
            created = true;
        }
        if (code != ERROR_SUCCESS) return code;
        current = child;
    }
    code = transaction.Commit();
    if (code != ERROR_SUCCESS) return code;
    *result = NewHandle(current, access, transaction.Generation());
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved,
                                        LPDWORD type, LPBYTE data, LPDWORD data_size)
{
    if (reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;

    StoreTransaction transaction(false);
    OpenKey base;
    LONG code = HandleKey(key, transaction, &base);
    if (code != ERROR_SUCCESS) return code;
    ReadAnswer found;
    const ReadAnswer *answer;
    code = AnswerRead(
        transaction, base, Question('v', base.key, value_name),
        [&](ReadAnswer &out) { return transaction.ReadValue(base.key, ValueName(value_name), &out.type, &out.data); },
        found, &answer);
    if (code != ERROR_SUCCESS) return code;
    if (answer->key_code != ERROR_SUCCESS) return answer->key_code;
    if (!(base.rights & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (answer->code != ERROR_SUCCESS) return answer->code;

    const DWORD stored_type = answer->type;
    const std::vector<BYTE> &stored = answer->data;
    if (type) *type = stored_type;
    DWORD size = static_cast<DWORD>(stored.size());
    if (data) {
        if (size > *data_size) {
            // Windows leaves the area's contents undefined here. The stand-in
            // fills it with the value's leading bytes, so that a caller that
            // reads the area after 234 anyway is caught by its tests.
            if (*data_size) std::memcpy(data, stored.data(), *data_size);
            *data_size = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, stored.data(), size);
        // As on Windows, a string stored without its NUL gets one when there
        // is room for it; the size reported stays the stored one.
        if (IsStringType(stored_type) && size > 0 && size < *data_size && data[size - 1] != 0)
            data[size] = 0;
    }
    if (data_size) *data_size = size;
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type,
                                      const BYTE *data, DWORD data_size)
{
    if (!data && data_size) return kErrorNoAccess;

    StoreTransaction transaction(true);
    OpenKey base;
    LONG code = Resolve(key, transaction, KEY_SET_VALUE, &base);
    if (code != ERROR_SUCCESS) return code;
    code = transaction.WriteValue(base.key, ValueName(value_name), type, data, data_size);
    if (code != ERROR_SUCCESS) return code;
    return transaction.Commit();
}

extern "C" LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR value_name)
{
    StoreTransaction transaction(true);
    OpenKey base;
    LONG code = Resolve(key, transaction, KEY_SET_VALUE, &base);
    if (code != ERROR_SUCCESS) return code;
    code = transaction.DeleteValue(base.key, ValueName(value_name));
    if (code != ERROR_SUCCESS) return code;
    return transaction.Commit();
}

extern "C" LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR sub_key)
{
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> parts;
    LONG code = SplitPath(sub_key, &parts);
    if (code != ERROR_SUCCESS) return code;

    StoreTransaction transaction(true);
    // The deletion is checked against the key itself, not the handle's rights.
    int64_t target;
    code = FindPath(key, transaction, parts, &target);
    if (code != ERROR_SUCCESS) return code;
    if (target == kRootKey) return ERROR_ACCESS_DENIED;
    bool has_children;
    code = transaction.HasChildren(target, &has_children);
    if (code != ERROR_SUCCESS) return code;
    if (has_children) return ERROR_ACCESS_DENIED;
    code = transaction.DeleteKey(target);
    if (code != ERROR_SUCCESS) return code;
    return transaction.Commit();
}

extern "C" LONG WINAPI RegCloseKey(HKEY key)
{
    if (IsPredefined(key)) return ERROR_SUCCESS;
    HandleShard &shard = ShardOf(key);
    std::lock_guard<std::mutex> guard(shard.lock);
    return shard.open.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

extern "C" uint32_t QMWin32OpenKeys(void)
{
    size_t open = 0;
    for (HandleShard &shard : Handles().shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        open += shard.open.size();
    }
    return static_cast<uint32_t>(open);
}

extern "C" int32_t QMWin32SetRegistryPath(const char *path)
{
    return SwitchStore(path);
}

extern "C" int32_t QMWin32CopyRegistry(const char *from_path, const char *to_path)
{
    return CopyStore(from_path, to_path);
}
