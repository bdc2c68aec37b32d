// The store's log (-wal) or index (-shm) removed while this process holds
// the store open: another process then writes into new ones. This process
// notices, reads what the other wrote (no remembered answer of the old
// files), and a write of its own is one that the other process reads (or
// fails with a code), never a 0 that is lost.
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "win32_test_support.h"

namespace {

const char *const kKey = "SOFTWARE\\Removed Log";
const char *const kValue = "Entry";

// What this process reads: the value, or its code.
std::string ReadHere()
{
    HKEY key = nullptr;
    LONG code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key);
    if (code != ERROR_SUCCESS) return "code " + std::to_string(code);
    char text[64] = {};
    DWORD size = sizeof text - 1;
    code = RegQueryValueExA(key, kValue, nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size);
    RegCloseKey(key);
    return code == ERROR_SUCCESS ? std::string(text) : "code " + std::to_string(code);
}

LONG WriteHere(const char *text)
{
    HKEY key = nullptr;
    LONG code = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
    if (code != ERROR_SUCCESS) return code;
    code = RegSetValueExA(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
    RegCloseKey(key);
    return code;
}

// The helper: run in a process of its own (exec'd, so that none of this
// process's SQLite state is shared), it writes QM_REMOVED_LOG_WRITE into
// the store QM_REMOVED_LOG_STORE, or prints what the store holds.
TEST(RemovedLogHelper, WritesOrReads)
{
    const char *store = std::getenv("QM_REMOVED_LOG_STORE");
    if (!store) GTEST_SKIP() << "run by the tests below";
    ASSERT_EQ(0, QMWin32SetRegistryPath(store));
    if (const char *written = std::getenv("QM_REMOVED_LOG_WRITE")) {
        std::printf("written=%d\n", static_cast<int>(WriteHere(written)));
    } else {
        std::printf("value=%s\n", ReadHere().c_str());
    }
}

// Runs the helper: its output, and whether it passed.
bool RunHelper(const std::string &store, const char *write, std::string *output)
{
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("QM_REMOVED_LOG_STORE", store.c_str(), 1);
        if (write) setenv("QM_REMOVED_LOG_WRITE", write, 1);
        else unsetenv("QM_REMOVED_LOG_WRITE");
        execl("/proc/self/exe", "win32_tests", "--gtest_filter=RemovedLogHelper.WritesOrReads", nullptr);
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string HelperReads(const std::string &store)
{
    std::string output;
    if (!RunHelper(store, nullptr, &output)) return "helper failed: " + output;
    const size_t at = output.find("value=");
    return at == std::string::npos ? output : output.substr(at + 6, output.find('\n', at) - at - 6);
}

struct Removed {
    const char *what;
    bool log;
    bool index;
};

class RemovedLogTest : public RegistryTest, public ::testing::WithParamInterface<Removed> {};

TEST_P(RemovedLogTest, IsNoticedAndNothingIsLost)
{
    const Removed removed = GetParam();
    ASSERT_EQ(ERROR_SUCCESS, WriteHere("old"));
    ASSERT_EQ("old", ReadHere());
    ASSERT_EQ("old", ReadHere()); // remembered
    if (removed.log) {
        ASSERT_EQ(0, unlink((store_ + "-wal").c_str()));
    }
    if (removed.index) {
        ASSERT_EQ(0, unlink((store_ + "-shm").c_str()));
    }

    // Another process writes into a new log and index. With the index
    // left behind alone it names a log that is gone, and SQLite refuses
    // the store to the others while this process holds it.
    std::string output;
    ASSERT_TRUE(RunHelper(store_, "new", &output)) << output;
    if (removed.index) {
        EXPECT_NE(std::string::npos, output.find("written=0")) << output;
        EXPECT_EQ("new", HelperReads(store_));
    }
    // Past the reads' look at the files: this process reads what the store
    // holds now, as another process does, not what it remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string here = ReadHere();
    EXPECT_NE("old", here);
    EXPECT_EQ(HelperReads(store_), here);
    if (removed.index) {
        EXPECT_EQ("new", here);
    }

    // A write of this process is one that the others read.
    EXPECT_EQ(ERROR_SUCCESS, WriteHere("mine"));
    EXPECT_EQ("mine", HelperReads(store_));
    EXPECT_EQ("mine", ReadHere());
}

INSTANTIATE_TEST_SUITE_P(Files, RemovedLogTest,
                         ::testing::Values(Removed{"index", false, true}, Removed{"log_and_index", true, true},
                                           Removed{"log", true, false}),
                         [](const ::testing::TestParamInfo<Removed> &info) { return std::string(info.param.what); });

} // namespace
