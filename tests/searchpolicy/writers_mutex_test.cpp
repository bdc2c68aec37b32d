// The writers of one scope's entry take turns through the scope's named
// mutex: a writer that cannot have it within the bounded wait gives up
// with ERROR_TIMEOUT and writes nothing; one whose owner ended while
// holding it takes it and writes; readers never wait for it.
#include "searchpolicy_support.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

#if !defined(_WIN32)
#include <sys/wait.h>

#include "value_calls.h"
#endif

namespace {

// The mutexes' names, spelled out: the test checks the names, not the
// library's table.
const QMWCHAR *const kWorkstationWriters = QM_TEXT("Global\\Quillmast Search Policy Workstation");
const QMWCHAR *const kUserWriters = QM_TEXT("Global\\Quillmast Search Policy User");

// Another thread that owns a named mutex until Release().
class MutexOwner {
public:
    explicit MutexOwner(const QMWCHAR *name)
    {
        thread_ = std::thread([this, name] {
            HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
            const DWORD waited = mutex ? WaitForSingleObject(mutex, 5000) : WAIT_FAILED;
            owned_.store(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED ? 1 : -1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!release_.load() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (owned_.load() == 1) ReleaseMutex(mutex);
            if (mutex) CloseHandle(mutex);
        });
        while (owned_.load() == 0) std::this_thread::yield();
    }
    ~MutexOwner() { Release(); }
    MutexOwner(const MutexOwner &) = delete;
    MutexOwner &operator=(const MutexOwner &) = delete;

    bool Owned() const { return owned_.load() == 1; }
    void Release()
    {
        release_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<int> owned_{0};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

using WritersMutex = SearchPolicyTest;

// Held past the wait: 1460 after the whole wait, and the entry as it was.
TEST_F(WritersMutex, WriterHeldOffPastTheWaitGivesUpAndWritesNothing)
{
    const QmString ceiling = QM_TEXT("OU=Sales.O=Corp");
    ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00000204u, ceiling.c_str()));
    MutexOwner owner(kWorkstationWriters);
    ASSERT_TRUE(owner.Owned());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QM_ERROR_TIMEOUT, QMWriteSearchPolicy(2, 0x00040201u, QM_TEXT("O=Corp")));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(QM_SEARCH_POLICY_WRITE_WAIT_MS - 50));
    EXPECT_EQ(OrderBytes(0x00000204u), ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);
    EXPECT_EQ(CeilingBytes("OU=Sales.O=Corp"),
              ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).bytes);

    // A reader does not wait for it.
    uint32_t order = 0;
    QMWCHAR read_ceiling[QM_NAME_UNITS];
    const auto read_started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QMReadSearchPolicy(2, &order, read_ceiling));
    EXPECT_LT(std::chrono::steady_clock::now() - read_started, std::chrono::milliseconds(500));
    EXPECT_EQ(0x00000204u, order);
    EXPECT_EQ(ceiling, read_ceiling);

    // The other scope's writers have a mutex of their own.
    EXPECT_EQ(0, QMWriteSearchPolicy(1, 0x00000201u, QM_TEXT("O=Corp")));

    owner.Release();
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00040201u, QM_TEXT("O=Corp")));
    EXPECT_EQ(OrderBytes(0x00040201u), ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);
}

// An empty cache stays empty: not even the key is made.
TEST_F(WritersMutex, WriterHeldOffLeavesNoKeyBehind)
{
    MutexOwner owner(kUserWriters);
    ASSERT_TRUE(owner.Owned());
    EXPECT_EQ(QM_ERROR_TIMEOUT, QMWriteSearchPolicy(1, 0x00040201u, QM_TEXT("O=Corp")));
    EXPECT_FALSE(KeyExists(kUserEntry.key_path));
}

// A holder that ends while it owns the mutex (a process on Linux, a thread
// on Windows, whose mutexes then are abandoned): the next writer takes it
// and writes.
TEST_F(WritersMutex, WriterAfterAnOwnerThatEndedWrites)
{
    // A handle of this thread keeps the mutex in being meanwhile.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kWorkstationWriters);
    ASSERT_NE(nullptr, mutex);
#if defined(_WIN32)
    std::thread ending([] {
        HANDLE own = CreateMutexW(nullptr, FALSE, kWorkstationWriters);
        ASSERT_NE(nullptr, own);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(own, 1000));
        // Ends owning it.
        CloseHandle(own);
    });
    ending.join();
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, kWorkstationWriters);
        _exit(mutex && WaitForSingleObject(mutex, 1000) == WAIT_OBJECT_0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
    // The mutex's next owner is told that its owner ended.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 1000));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000204u, QM_TEXT("OU=Sales.O=Corp")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(OrderBytes(0x00000204u), ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);
}

// A lookup whose discovery's write is held off searches with what it found,
// within its ceiling, and caches nothing: WS1 of the sample gets the Lab and
// Sales policies, not O=Corp's above OU=Sales.O=Corp.
TEST_F(WritersMutex, LookupWhileTheWritersMutexIsHeldKeepsTheCeiling)
{
    std::ifstream file(QM_EXAMPLES_DIR "/corp.json");
    std::stringstream text;
    text << file.rdbuf();
    LoadDirectory(text.str());
    MutexOwner owner(kWorkstationWriters);
    ASSERT_TRUE(owner.Owned());
    std::vector<uint8_t> area(4096);
    EXPECT_EQ(0, QMGetAllAssociatedObjects(0, QM_TEXT("CORP"), 2, QM_TEXT("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"),
                                           QM_TEXT("Workstation Package"), QM_TEXT("Workstation Policy"),
                                           static_cast<uint32_t>(area.size()), area.data()));
    EXPECT_EQ((std::vector<std::string>{"CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp",
                                        "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp",
                                        "CN=Sales Desktop Policy.OU=Sales.O=Corp"}),
              NameListOf(area.data(), area.size()));
    owner.Release();
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
}

#if !defined(_WIN32)
// A mutex that cannot be had at all: its code, and nothing written.
TEST_F(WritersMutex, MutexThatCannotBeMadeLeavesTheEntry)
{
    ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00000204u, QM_TEXT("OU=Sales.O=Corp")));
    RefuseMutexes(ERROR_ACCESS_DENIED);
    const int32_t written = QMWriteSearchPolicy(2, 0x00040201u, QM_TEXT("O=Corp"));
    RefuseMutexes(0);
    EXPECT_EQ(ERROR_ACCESS_DENIED, written);
    EXPECT_EQ(OrderBytes(0x00000204u), ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);
    EXPECT_EQ(CeilingBytes("OU=Sales.O=Corp"),
              ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).bytes);
}
#endif

} // namespace
