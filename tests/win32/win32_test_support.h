// Helpers of the Win32 stand-in's tests: guarded output areas and a
// registry store of each test's own.
#ifndef WIN32_TEST_SUPPORT_H
#define WIN32_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qmwin32.h"

// An output area with canary bytes on both sides.
class Guarded {
public:
    // An even count, so wide() keeps the alignment that the buffer itself has for two-byte units.
    static constexpr size_t kCanary = 16;
    static constexpr uint8_t kCanaryByte = 0xA5;

    // The size is in bytes. The whole buffer starts as canary and the middle is then overwritten
    // with fill: size 16 gives 48 bytes, with canaries at 0-15 and 32-47.
    explicit Guarded(size_t size, uint8_t fill = 0xEE)
        : bytes_(size + 2 * kCanary, kCanaryByte), size_(size)
    {
        std::memset(data(), fill, size);
    }
    uint8_t *data() { return bytes_.data() + kCanary; }
    char *text() { return reinterpret_cast<char *>(data()); }
    WCHAR *wide() { return reinterpret_cast<WCHAR *>(data()); }
    size_t size() const { return size_; }
    bool Intact() const
    {
        for (size_t i = 0; i < kCanary; ++i)
            if (bytes_[i] != kCanaryByte || bytes_[kCanary + size_ + i] != kCanaryByte)
                return false;
        return true;
    }
    // Offset from is in bytes, and fill must match the constructor's. Written bytes that happen to
    // equal fill cannot be told apart; from at or past the size yields true.
    bool Untouched(size_t from, uint8_t fill = 0xEE) const
    {
        for (size_t i = from; i < size_; ++i)
            if (bytes_[kCanary + i] != fill) return false;
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t size_;
};

// A folder of the test's own, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qmwin32-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, terminated copy. If it fails,
        // path_ stays empty, which SetUp and the destructor both test for.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (mkdtemp(name.data())) path_ = name.data();
    }
    ~TempFolder()
    {
        if (path_.empty()) return;
        namespace fs = std::filesystem;
        std::error_code error;
        // A test may have taken rights away, and a folder must be readable and searchable to be
        // listed. The loop restores each entry before the iterator descends into it.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
        for (const auto &entry : fs::recursive_directory_iterator(path_, error))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(path_, error);
    }
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Each registry test works in a store of its own.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.path().empty());
        store_ = folder_.File("registry.sqlite");
        ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    }
    // Runs before folder_ is destroyed. A test that leaves a key open fails here, even if its own
    // checks passed.
    void TearDown() override { EXPECT_EQ(0u, QMWin32OpenKeys()); }

    // Creates the key (and those above it) and closes it again.
    void MakeKey(const char *path)
    {
        HKEY key = nullptr;
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    }
    void SetValue(const char *path, const char *name, DWORD type, const void *data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr));
        // EXPECT, not ASSERT: after a failed write the key must still be closed, or TearDown would
        // report it as well.
        EXPECT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(key, name, 0, type, static_cast<const BYTE *>(data), size));
        ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    }
    // Reads a value through a KEY_READ handle: the result of the first call
    // that failed, or 0 with type and data.
    LONG GetValue(const char *path, const char *name, DWORD *type, std::vector<BYTE> *data)
    {
        // ASSERT needs a void function, so failures are returned as codes here. If opening fails,
        // type and data stay as the caller left them.
        HKEY key = nullptr;
        LONG code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
        if (code != ERROR_SUCCESS) return code;
        DWORD size = 0;
        // Without a buffer this call only asks for type and size; the second one fills a buffer of
        // that size, and resize then follows the size it reported.
        code = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
        if (code == ERROR_SUCCESS) {
            data->assign(size, 0);
            code = RegQueryValueExA(key, name, nullptr, type, data->data(), &size);
            data->resize(size);
        }
        // Reached after a failed query too, so the open-key count returns to its former value; the
        // query's code is what the caller gets.
        RegCloseKey(key);
        return code;
    }

    // googletest builds a new fixture for each test, so each gets a fresh folder and store.
    TempFolder folder_;
    std::string store_;
};

#endif
