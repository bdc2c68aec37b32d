// Named mutexes of the stand-in: one object per name for every thread and
// process of one store, owned by a thread and counted, let go by the
// system when the owner's process ends (the next wait says so), and no
// lock file left behind once it is let go.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "win32_test_support.h"

namespace {

const WCHAR *const kName = u"Global\\Test Writers";

using MutexTest = RegistryTest;

std::vector<std::string> FilesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

size_t LockFilesIn(const std::string &folder)
{
    size_t found = 0;
    for (const std::string &name : FilesIn(folder))
        if (name.find("registry.sqlite-mutex-") == 0) ++found;
    return found;
}

bool OnlyTheStoreIn(const std::string &folder) { return LockFilesIn(folder) == 0; }

TEST_F(MutexTest, OwnerWaitsAgainAndReleasesAsOftenAsItWaited)
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_FALSE(OnlyTheStoreIn(folder_.path())) << "the lock file stands while owned";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_TRUE(OnlyTheStoreIn(folder_.path()));
    EXPECT_FALSE(CloseHandle(mutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(mutex, 0));
}

// Two handles of one name are one mutex; another thread waits for it.
TEST_F(MutexTest, AnotherThreadWaitsUntilTheOwnerLetsGo)
{
    HANDLE mine = CreateMutexW(nullptr, FALSE, kName);
    ASSERT_NE(nullptr, mine);
    HANDLE other = CreateMutexW(nullptr, FALSE, kName);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mine, 0));
    std::atomic<DWORD> first{1}, second{1};
    std::atomic<bool> let_go{false};
    std::thread waiter([&] {
        first.store(WaitForSingleObject(other, 50));
        while (!let_go.load()) std::this_thread::yield();
        second.store(WaitForSingleObject(other, 5000));
        if (second.load() == WAIT_OBJECT_0) ReleaseMutex(other);
    });
    while (first.load() == 1) std::this_thread::yield();
    EXPECT_EQ(WAIT_TIMEOUT, first.load());
    EXPECT_TRUE(ReleaseMutex(mine));
    let_go.store(true);
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, second.load());
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_TRUE(CloseHandle(mine));
}

// Another process, and what its end leaves: the lock let go, the next wait
// told that the owner ended; a forked child owns nothing of its parent's.
TEST_F(MutexTest, OwnerProcessKilledLeavesItAbandoned)
{
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
        const char owned = mutex && WaitForSingleObject(mutex, 1000) == WAIT_OBJECT_0 ? 'y' : 'n';
        if (write(ready[1], &owned, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char owned = 0;
    ASSERT_EQ(1, read(ready[0], &owned, 1));
    ASSERT_EQ('y', owned);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(mutex, 100));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 1000));

    // Owned here: a child forked now owns nothing and waits in vain.
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) _exit(WaitForSingleObject(mutex, 100) == WAIT_TIMEOUT ? 0 : 1);
    ASSERT_EQ(second, waitpid(second, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)) << "abandoned once, not for good";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_TRUE(OnlyTheStoreIn(folder_.path()));
}

// A name is a file in the store's folder whatever it holds; names that
// differ are different mutexes.
TEST_F(MutexTest, NamesStayInTheStoresFolderAndKeepApart)
{
    const WCHAR *const names[] = {u"../../escape", u"a/b", u"Global\\x", u"Global_x", u"Global%005Cx",
                                  u"\u00e9t\u00e9"};
    std::vector<HANDLE> handles;
    for (const WCHAR *name : names) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
        ASSERT_NE(nullptr, mutex);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)) << "each name its own mutex";
        handles.push_back(mutex);
    }
    EXPECT_EQ(sizeof names / sizeof names[0], LockFilesIn(folder_.path()));
    for (HANDLE mutex : handles) {
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_TRUE(CloseHandle(mutex));
    }
    EXPECT_EQ(0u, LockFilesIn(folder_.path()));
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, TRUE, kName));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

} // namespace
