// Helpers of the search-policy suites: a registry of each test's own (a
// fresh store on Linux, the two cache keys removed on Windows) and raw
// access to the cache's keys and values.
#ifndef SEARCHPOLICY_SUPPORT_H
#define SEARCHPOLICY_SUPPORT_H

#if defined(_WIN32) && !defined(NOMINMAX)
#define NOMINMAX
#endif

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#endif

#include "frame/platform.h"
#include "qmtest.h"
#include "searchpolicy/searchpolicy.h"
#include "trace_lines.h"

// Where each scope's cache lives, spelled out here on purpose: the tests
// check the names the library uses, not the library's own table.
struct ScopeEntry {
    uint32_t scope;
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
};
inline const ScopeEntry kUserEntry = {1, "SOFTWARE\\Orvane\\User Search Policy", "Search Order",
                                      "Context Ceiling"};
inline const ScopeEntry kWorkstationEntry = {2, "SOFTWARE\\Orvane\\Quillmast\\Search Policy",
                                             "Workstation Search Order",
                                             "Workstation Context Ceiling"};

// One value as the registry holds it.
struct RawValue {
    LONG code = -1;
    DWORD type = 0;
    std::vector<uint8_t> bytes;
};

inline bool KeyExists(const char *path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

inline RawValue ReadRaw(const char *path, const char *name)
{
    RawValue value;
    HKEY key;
    value.code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (value.code != ERROR_SUCCESS) return value;
    DWORD size = 0;
    value.code = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (value.code == ERROR_SUCCESS) {
        value.bytes.resize(size);
        value.code = RegQueryValueExA(key, name, nullptr, &value.type,
                                      size ? value.bytes.data() : nullptr, &size);
        value.bytes.resize(size);
    }
    RegCloseKey(key);
    return value;
}

inline void WriteRaw(const char *path, const char *name, DWORD type, const void *data,
                     size_t size)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type,
                                            static_cast<const BYTE *>(data),
                                            static_cast<DWORD>(size)));
    RegCloseKey(key);
}

inline void WriteRawOrder(const ScopeEntry &entry, const std::vector<uint8_t> &bytes,
                          DWORD type = REG_DWORD)
{
    WriteRaw(entry.key_path, entry.order_value, type, bytes.data(), bytes.size());
}

// The ceiling's ANSI text with its NUL.
inline void WriteRawCeiling(const ScopeEntry &entry, const std::string &text)
{
    WriteRaw(entry.key_path, entry.ceiling_value, REG_SZ, text.c_str(), text.size() + 1);
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline std::vector<uint8_t> OrderBytes(uint32_t order)
{
    return Bytes({static_cast<int>(order & 0xFF), static_cast<int>((order >> 8) & 0xFF),
                  static_cast<int>((order >> 16) & 0xFF), static_cast<int>(order >> 24)});
}

// The bytes of a stored ceiling: the text and its NUL.
inline std::vector<uint8_t> CeilingBytes(const std::string &text)
{
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// A case's description as a test name: letters and digits kept, anything
// else an underscore.
inline std::string TestNameOf(const char *what)
{
    std::string name;
    for (const char *p = what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Every test starts with an empty cache: on Linux in a store file of its
// own, on Windows (Wine's real registry) with both cache keys removed.
class SearchPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QMSetTraceSink(DiscardTrace, nullptr);
#if defined(_WIN32)
        RemoveCacheKeys();
#else
        QMWin32SetAnsiCodePage(1252);
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/qm-searchpolicy-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        ASSERT_NE(nullptr, mkdtemp(name.data()));
        folder_ = name.data();
        store_ = folder_ + "/registry.sqlite";
        ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
#endif
        ASSERT_FALSE(KeyExists(kUserEntry.key_path));
        ASSERT_FALSE(KeyExists(kWorkstationEntry.key_path));
    }

    void TearDown() override
    {
        ExpectNothingOpen();
        QMSetTraceSink(nullptr, nullptr);
#if defined(_WIN32)
        RemoveCacheKeys();
#else
        QMWin32SetAnsiCodePage(0);
        namespace fs = std::filesystem;
        std::error_code error;
        fs::permissions(store_, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add, error);
        fs::remove_all(folder_, error);
#endif
    }

#if defined(_WIN32)
    static void RemoveCacheKeys()
    {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUserEntry.key_path);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kWorkstationEntry.key_path);
    }
#else
    std::string folder_;
    std::string store_;
#endif
};

#endif
