// Another process that holds the registry store: a child that opens the
// store with SQLite of its own, begins a transaction, changes every value
// without committing and keeps it so until Release() (at most 60 s).
#ifndef LOCK_HOLDER_H
#define LOCK_HOLDER_H

#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class LockHolder {
public:
    // begin: "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
    LockHolder(const std::string &store, const char *begin)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0) return;
        if (pipe(release) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            _exit(Hold(store, begin, ready[1], release[0]));
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char status = 0;
        held_ = pid_ > 0 && read(ready[0], &status, 1) == 1 && status == 'y';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool Held() const { return held_; }
    // Rolls the child's change back and waits for it to end: true when it
    // held the lock all along and ended well.
    bool Release()
    {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ <= 0) return false;
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = 0;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static int Hold(const std::string &store, const char *begin, int ready, int release)
    {
        sqlite3 *db = nullptr;
        int code = sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (code == SQLITE_OK) code = sqlite3_exec(db, begin, nullptr, nullptr, nullptr);
        if (code == SQLITE_OK)
            code = sqlite3_exec(db, "UPDATE key_values SET data = x'70656e64696e67'", nullptr, nullptr, nullptr);
        const char status = code == SQLITE_OK ? 'y' : 'n';
        if (write(ready, &status, 1) != 1) code = SQLITE_ERROR;
        close(ready);
        pollfd wait{release, POLLIN, 0};
        poll(&wait, 1, 60000);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return code == SQLITE_OK ? 0 : 1;
    }

    pid_t pid_ = 0;
    int release_ = -1;
    bool held_ = false;
};

#endif
