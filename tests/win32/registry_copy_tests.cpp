// QMWin32CopyRegistry: a copy of the store holds what the store held, the
// store is neither created nor changed, and a writer meanwhile cannot tear
// the copy.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "win32_test_support.h"

namespace {

// Gives the file's contents as raw bytes. A file that cannot be opened gives an empty string, so a
// check against expected contents also fails when the file is gone.
std::string Bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stat that fails for whatever reason counts as absent.
bool Exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

using RegistryCopy = RegistryTest;

TEST_F(RegistryCopy, CopyHoldsTheStoreAndChangesOnlyItself)
{
    // Bytes of a little-endian DWORD, 0x00040102. They differ from the {4, 0, 0, 0} written to the
    // copies later, so the final read can tell which file a write reached.
    const BYTE order[4] = {2, 1, 4, 0};
    SetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order", REG_DWORD, order, 4);
    // The length 7 takes in the terminating NUL of the six characters.
    SetValue("SOFTWARE\\Orvane\\User Search Policy", "Context Ceiling", REG_SZ, "O=Corp", 7);
    const std::string copy = folder_.File("copy.sqlite");
    ASSERT_EQ(0, QMWin32CopyRegistry(store_.c_str(), copy.c_str()));
    // Null: the store the calls use now.
    const std::string second = folder_.File("second.sqlite");
    // Must run before the loop, which makes the copies the current store; here the current store
    // is still store_.
    ASSERT_EQ(0, QMWin32CopyRegistry(nullptr, second.c_str()));

    for (const std::string &path : {copy, second}) {
        // From here GetValue and SetValue act on the copy instead of the store.
        ASSERT_EQ(0, QMWin32SetRegistryPath(path.c_str()));
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy",
                                          "Workstation Search Order", &type, &data));
        EXPECT_EQ(REG_DWORD, type);
        EXPECT_EQ(std::vector<BYTE>(order, order + 4), data);
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Orvane\\User Search Policy", "Context Ceiling", &type, &data));
        EXPECT_EQ(std::string("O=Corp", 7), std::string(data.begin(), data.end()));
        const BYTE other[4] = {4, 0, 0, 0};
        // Written into the copy. If the copy shared anything with its source, the read of store_
        // after the loop would find 4, 0, 0, 0.
        SetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order", REG_DWORD, other, 4);
    }
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Orvane\\Quillmast\\Search Policy",
                                      "Workstation Search Order", &type, &data));
    EXPECT_EQ(std::vector<BYTE>(order, order + 4), data);
}

TEST_F(RegistryCopy, NoStoreIsNotMadeAndNoTargetIsOverwritten)
{
    const std::string missing = folder_.File("missing.sqlite");
    const std::string copy = folder_.File("copy.sqlite");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QMWin32CopyRegistry(missing.c_str(), copy.c_str()));
    // SQLite keeps a log and its index beside a database under these suffixes; the empty suffix
    // checks the database file itself.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(Exists(missing + suffix)) << suffix;
        EXPECT_FALSE(Exists(copy + suffix)) << suffix;
    }
    SetValue("SOFTWARE\\Kept", "V", REG_SZ, "x", 2);
    {
        // The unnamed stream is destroyed at the end of the statement, so the text is on file
        // before the copy is tried.
        std::ofstream(copy) << "not a store";
    }
    // A target that exists is refused with 183, whatever it holds, and keeps its eleven bytes.
    EXPECT_EQ(183, QMWin32CopyRegistry(store_.c_str(), copy.c_str()));
    EXPECT_EQ("not a store", Bytes(copy));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QMWin32CopyRegistry(store_.c_str(), ""));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QMWin32CopyRegistry(store_.c_str(), nullptr));

    // A file that is not a store: its code, and nothing left at the target.
    const std::string junk = folder_.File("junk.sqlite");
    {
        std::ofstream(junk) << std::string(4096, 'j');
    }
    const std::string from_junk = folder_.File("from-junk.sqlite");
    EXPECT_EQ(ERROR_BADDB, QMWin32CopyRegistry(junk.c_str(), from_junk.c_str()));
    EXPECT_FALSE(Exists(from_junk));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 4096-byte strings.
    EXPECT_TRUE(std::string(4096, 'j') == Bytes(junk));
}

// Rewrites a 3000-byte value of one letter, the letter changing each time,
// until it is killed.
[[noreturn]] void KeepWriting(const std::string &store)
{
    QMWin32SetRegistryPath(store.c_str());
    // The counter is unsigned, so wrapping round is well defined in a loop without an end. A
    // failed create goes on to the next letter.
    for (unsigned i = 0;; ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            continue;
        const std::string value(3000, static_cast<char>('A' + i % 26));
        RegSetValueExA(key, "Value", 0, REG_BINARY, reinterpret_cast<const BYTE *>(value.data()), 3000);
        RegCloseKey(key);
    }
}

TEST_F(RegistryCopy, WriterMeanwhileCannotTearTheCopy)
{
    // Written before the fork, so a copy taken ahead of the child's first write also finds 3000
    // equal bytes.
    SetValue("SOFTWARE\\Busy", "Value", REG_BINARY, std::string(3000, 'A').data(), 3000);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // KeepWriting does not return, so the child cannot run on into the parent's checks.
    if (writer == 0) KeepWriting(store_);
    int copies = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string copy = folder_.File("copy" + std::to_string(i) + ".sqlite");
        const int32_t code = QMWin32CopyRegistry(store_.c_str(), copy.c_str());
        // The writer may hold the lock too long for one copy; that round is skipped, and the count
        // at the end demands that at least one copy succeeded.
        if (code == ERROR_LOCK_VIOLATION) continue;
        ASSERT_EQ(0, code);
        ++copies;
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
        sqlite3_stmt *check = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(check));
        // SQLite answers a single row "ok" when it finds no damage. This covers the file's
        // structure; the letter check below covers the value.
        EXPECT_STREQ("ok", reinterpret_cast<const char *>(sqlite3_column_text(check, 0)));
        sqlite3_finalize(check);
        sqlite3_close(db);

        ASSERT_EQ(0, QMWin32SetRegistryPath(copy.c_str()));
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(ERROR_SUCCESS, GetValue("SOFTWARE\\Busy", "Value", &type, &data));
        ASSERT_EQ(3000u, data.size());
        // The letter depends on when the copy was taken, so the bytes are compared with the first
        // one. The size check above guarantees that there is a first one.
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [&](BYTE c) { return c == data[0]; }));
        ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    }
    // The child loops until killed; waitpid then collects it so that no zombie stays behind.
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_GT(copies, 0);
}

} // namespace
