// Helpers shared by the test suites: wide strings, directory loading,
// contexts, guarded output areas and resource checks.
#ifndef QMTEST_H
#define QMTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dirsim.h"
#if !defined(_WIN32)
#include "qmwin32.h"
#endif
#include "qmutil.h"
#include "platform/dirclient.h"
#include "qmcommon/context_setup.h"
#include "qmcommon/utf_string.h"

using QmString = std::basic_string<QMWCHAR>;

// A wide string from UTF-8 (for names built at run time in tests).
inline QmString Wide(const std::string &utf8)
{
    return qmcommon::WideFromUtf8<QMWCHAR>(utf8);
}

// UTF-8 of a wide string, for messages and comparisons; an unpaired
// surrogate is kept as its own value, so that it shows.
inline std::string Narrow(const QMWCHAR *text)
{
    size_t units = 0;
    while (text && text[units]) ++units;
    return qmcommon::Utf8FromWide(text, units, qmcommon::Unpaired::Keep);
}
inline std::string Narrow(const QmString &text) { return Narrow(text.c_str()); }

// A JSON string literal of UTF-8 text (names in tests are plain).
inline std::string JsonText(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The names of a name list: NUL-terminated names back to back, closed by an
// empty one or by the end of the area.
inline std::vector<std::string> NameListOf(const void *area, size_t bytes)
{
    std::vector<std::string> names;
    const size_t units = bytes / sizeof(QMWCHAR);
    const QMWCHAR *p = static_cast<const QMWCHAR *>(area);
    size_t i = 0;
    while (i < units && p[i] != 0) {
        QmString name;
        while (i < units && p[i] != 0) name.push_back(p[i++]);
        names.push_back(Narrow(name));
        ++i;
    }
    return names;
}

// A caller's output area with canary bytes on both sides, so that a write
// one past either end is caught.
class GuardedArea {
public:
    static constexpr size_t kCanary = 32;
    static constexpr uint8_t kCanaryByte = 0xA5;

    explicit GuardedArea(size_t size, uint8_t fill = 0xEE)
        : bytes_(size + 2 * kCanary, kCanaryByte), size_(size)
    {
        std::memset(data(), fill, size);
    }
    uint8_t *data() { return bytes_.data() + kCanary; }
    const uint8_t *data() const { return bytes_.data() + kCanary; }
    QMWCHAR *wide() { return reinterpret_cast<QMWCHAR *>(data()); }
    uint32_t size() const { return static_cast<uint32_t>(size_); }
    bool CanariesIntact() const
    {
        for (size_t i = 0; i < kCanary; ++i)
            if (bytes_[i] != kCanaryByte || bytes_[kCanary + size_ + i] != kCanaryByte)
                return false;
        return true;
    }
    bool AllBytesAre(uint8_t value, size_t from = 0) const
    {
        for (size_t i = from; i < size_; ++i)
            if (data()[i] != value) return false;
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t size_;
};

// Loads a directory document, replacing whatever was loaded before, and
// clears faults and counters.
inline void LoadDirectory(const std::string &json)
{
    DirSimUnloadAll();
    DirSimResetCounters();
    ASSERT_EQ(0, DirSimLoadJson(json.data(), json.size())) << DirSimLastError();
}

// A context on the tree, set up as the library's own lookups set theirs up,
// closed when the object goes.
class TestContext {
public:
    explicit TestContext(const QMWCHAR *tree)
    {
        handle_ = OpenDirectoryContext();
        qmcommon::WriteLookupSettings(handle_, tree);
    }
    ~TestContext()
    {
        if (handle_ > 0) CloseDirectoryContext(handle_);
    }
    TestContext(const TestContext &) = delete;
    TestContext &operator=(const TestContext &) = delete;
    DirContext get() const { return handle_; }

private:
    DirContext handle_ = 0;
};

// Calls made to any of the fifteen operations of the directory client since
// its counters were last reset.
inline uint32_t AllDirectoryCalls()
{
#define QMTEST_ORDINAL(name, ordinal) ordinal,
    static const uint32_t ordinals[] = {DIR_OPERATION_TABLE(QMTEST_ORDINAL)};
#undef QMTEST_ORDINAL
    uint32_t total = 0;
    for (uint32_t ordinal : ordinals) total += DirSimCallCount(ordinal);
    return total;
}

// Nothing that a call takes may outlive it: contexts, transfer buffers,
// heap and local blocks, registry keys and mutex handles (the last four on
// the Linux build, where the Win32 stand-in counts them).
inline void ExpectNothingOpen()
{
    EXPECT_EQ(0u, DirSimOpenContexts());
    EXPECT_EQ(0u, DirSimOpenBuffers());
#if !defined(_WIN32)
    EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
    EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
    EXPECT_EQ(0u, QMWin32OpenKeys());
    EXPECT_EQ(0u, QMWin32OpenMutexes());
#endif
}

#endif
