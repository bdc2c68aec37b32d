// Named mutexes across the processes that share a registry store. A name
// is a lock file beside the store ("<store>-mutex-<name>", the name's
// units other than letters, digits, '-' and '_' written as %XXXX), locked
// with flock(): the system lets the lock go when its holder's process
// ends, however it ends. The file stands only while the mutex is owned
// (its owner removes it as it lets go) or after an owner ended. Within a
// process one object per file keeps the owning thread and its count of
// waits, so that the threads of a process exclude one another as on
// Windows. The file's one byte says whether an owner holds it: a wait that
// takes the lock and finds it set knows that the owner's process ended
// while it owned the mutex (WAIT_ABANDONED). An unnamed mutex is the
// process's own, without a file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "qmwin32.h"
#include "registry_store.h"

namespace qmwin32 {
namespace {

// The longest name Windows takes (MAX_PATH units).
constexpr size_t kLongestName = 260;
constexpr char kHeld = '1';
constexpr char kFree = '0';
// How often a wait looks again: 100 short turns, then every millisecond.
constexpr int kShortWaits = 100;
constexpr int kShortWaitUs = 100;
constexpr uintptr_t kFirstHandle = 0x4000;

struct MutexObject {
    std::string file; // empty for an unnamed mutex
    int fd = -1;
    bool writable = false; // the owner byte can be written
    uint32_t handles = 0;
    bool owned = false;
    std::thread::id owner;
    uint32_t depth = 0;
};

struct MutexTable {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<MutexObject>> named; // by file
    std::unordered_map<uintptr_t, std::shared_ptr<MutexObject>> handles;
    uintptr_t next = 0;
};

MutexTable &Table()
{
    static MutexTable *table = new MutexTable; // never destroyed: usable at exit
    return *table;
}

// A child after fork owns nothing, and must not share its parent's open
// lock files (a lock of flock() belongs to the open file, which the child
// would keep alive after its parent's end): they are closed and opened
// anew at the next wait.
void LockTableBeforeFork() { Table().lock.lock(); }
void UnlockTableInParent() { Table().lock.unlock(); }
void ForgetParentsLocks()
{
    MutexTable &table = Table();
    for (auto &entry : table.named) {
        MutexObject &object = *entry.second;
        if (object.fd >= 0) close(object.fd);
        object.fd = -1;
        object.owned = false;
        object.depth = 0;
    }
    for (auto &entry : table.handles)
        if (entry.second->file.empty()) {
            entry.second->owned = false;
            entry.second->depth = 0;
        }
    table.lock.unlock();
}

void WatchForks()
{
    static const int watched = pthread_atfork(LockTableBeforeFork, UnlockTableInParent, ForgetParentsLocks);
    (void)watched;
}

DWORD CodeOfErrno(int error)
{
    switch (error) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_HANDLE;
    }
}

// The name as a file name: letters, digits, '-' and '_' as they are,
// every other unit as %XXXX, so that no name reaches outside the folder.
std::string FileNameOf(const WCHAR *name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string file;
    for (const WCHAR *unit = name; *unit; ++unit) {
        const uint32_t value = *unit;
        if ((value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z') ||
            (value >= '0' && value <= '9') || value == '-' || value == '_') {
            file.push_back(static_cast<char>(value));
        } else {
            file.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) file.push_back(kHex[(value >> shift) & 15]);
        }
    }
    return file;
}

// Opens the object's lock file, made when missing; one that may not be
// written is opened for reading (its lock works all the same, its owner
// byte is then neither read nor written). 0 or the code.
DWORD OpenLockFile(MutexObject &object, bool *existed)
{
    *existed = true;
    int fd = open(object.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(object.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) *existed = false;
        else if (errno == EEXIST) fd = open(object.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    object.writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = open(object.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return CodeOfErrno(errno);
    object.fd = fd;
    return ERROR_SUCCESS;
}

// Takes the process's lock of the object's file without waiting: 1 taken,
// 0 held elsewhere, -1 failed (errno set). The lock counts only while the
// path still names the file locked: an owner removes the file before it
// lets go, and a waiter that had it open then starts again on a new one.
int TryLockFile(MutexObject &object)
{
    if (object.file.empty()) return 1;
    for (int tries = 0; tries < 100; ++tries) {
        if (object.fd < 0) {
            bool existed;
            const DWORD code = OpenLockFile(object, &existed);
            if (code != ERROR_SUCCESS) {
                errno = code == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
                return -1;
            }
        }
        if (flock(object.fd, LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        struct stat locked, named;
        if (fstat(object.fd, &locked) == 0 && stat(object.file.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return 1;
        flock(object.fd, LOCK_UN);
        close(object.fd);
        object.fd = -1;
    }
    return 0;
}

// Marks the file held; true when it was held already, by an owner whose
// process ended without letting go.
bool MarkHeld(MutexObject &object)
{
    if (object.file.empty() || !object.writable) return false;
    char byte = kFree;
    const bool abandoned = pread(object.fd, &byte, 1, 0) == 1 && byte == kHeld;
    const ssize_t written = pwrite(object.fd, &kHeld, 1, 0);
    (void)written;
    return abandoned;
}

// Lets go, leaving no file behind: removed while still locked, so that no
// waiter takes the lock of a file that is gone (see TryLockFile).
void UnlockFile(MutexObject &object)
{
    if (object.file.empty() || object.fd < 0) return;
    if (unlink(object.file.c_str()) != 0 && object.writable) {
        const ssize_t written = pwrite(object.fd, &kFree, 1, 0);
        (void)written;
    }
    flock(object.fd, LOCK_UN);
    close(object.fd);
    object.fd = -1;
}

std::shared_ptr<MutexObject> Find(MutexTable &table, HANDLE handle)
{
    auto found = table.handles.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.handles.end() ? nullptr : found->second;
}

} // namespace
} // namespace qmwin32

using namespace qmwin32;

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name)
{
    WatchForks();
    // Ownership from the start is not kept by the stand-in: a wait takes it.
    if (initial_owner) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::string file;
    if (name) {
        size_t units = 0;
        while (name[units] && units <= kLongestName) ++units;
        if (units > kLongestName) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        const std::string store = CurrentStorePath(true);
        if (store.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
        file = store + "-mutex-" + FileNameOf(name);
    }

    MutexTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    std::shared_ptr<MutexObject> object;
    bool existed = false;
    if (!file.empty()) {
        auto found = table.named.find(file);
        if (found != table.named.end()) {
            object = found->second;
            existed = true;
        }
    }
    if (!object) {
        object = std::make_shared<MutexObject>();
        object->file = file;
        if (!file.empty()) {
            // The file itself is made by the first wait.
            struct stat info;
            const std::string folder = file.substr(0, file.rfind('/') + 1);
            if (!folder.empty() && stat(folder.c_str(), &info) != 0) {
                SetLastError(CodeOfErrno(errno));
                return nullptr;
            }
            existed = stat(file.c_str(), &info) == 0;
            table.named.emplace(file, object);
        }
    }
    ++object->handles;
    const uintptr_t value = kFirstHandle + 4 * table.next++;
    table.handles.emplace(value, object);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(value);
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(milliseconds);
    MutexTable &table = Table();
    // The threads of the process poll as the other processes do: a timed
    // wait on a mutex is not seen by ThreadSanitizer.
    for (int waits = 0;; ++waits) {
        {
            std::lock_guard<std::mutex> guard(table.lock);
            const std::shared_ptr<MutexObject> object = Find(table, handle);
            if (!object) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            const std::thread::id self = std::this_thread::get_id();
            if (object->owned && object->owner == self) {
                ++object->depth;
                return WAIT_OBJECT_0;
            }
            if (!object->owned) {
                const int taken = TryLockFile(*object);
                if (taken < 0) {
                    SetLastError(CodeOfErrno(errno));
                    return WAIT_FAILED;
                }
                if (taken == 1) {
                    object->owned = true;
                    object->owner = self;
                    object->depth = 1;
                    return MarkHeld(*object) ? WAIT_ABANDONED : WAIT_OBJECT_0;
                }
            }
        }
        if (milliseconds != INFINITE && Clock::now() >= give_up) return WAIT_TIMEOUT;
        usleep(waits < kShortWaits ? kShortWaitUs : 1000);
    }
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE mutex)
{
    MutexTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::shared_ptr<MutexObject> object = Find(table, mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->owned || object->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--object->depth == 0) {
        UnlockFile(*object);
        object->owned = false;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE handle)
{
    MutexTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::shared_ptr<MutexObject> object = found->second;
    table.handles.erase(found);
    // With its last handle the object goes; a lock still owned then goes
    // with the file's closing, its owner byte left set, as an owner that
    // ended would leave it.
    if (--object->handles == 0 && !object->file.empty()) {
        if (object->fd >= 0) close(object->fd);
        object->fd = -1;
        table.named.erase(object->file);
    }
    return TRUE;
}

extern "C" uint32_t QMWin32OpenMutexes(void)
{
    MutexTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return static_cast<uint32_t>(table.handles.size());
}
