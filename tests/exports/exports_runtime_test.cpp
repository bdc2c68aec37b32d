// Loads the shared libraries at run time, as a client component does, finds
// every export by name (and on Windows by ordinal), and calls each through
// the pointer found with the argument count of the export table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "qmutil.h"
#include "expected_exports.h"

namespace {

// What each export returns when every argument is zero (or null): its
// argument checks answer before anything is touched.
struct ZeroArgumentResult {
    const char *name;
    int32_t result;
};
const ZeroArgumentResult kZeroArgumentResults[] = {
    {"DllEntry", 1}, // reason 0: process detach
    {"QMCacheSearchPolicy", QM_ERROR_INVALID_PARAMETER},
    {"QMDeleteSearchPolicy", QM_ERROR_INVALID_PARAMETER},
    {"QMGetAllAssociatedObjects", QM_ERROR_INSUFFICIENT_BUFFER}, // size 0 comes first
    {"QMGetAllScheduledObjects", QM_ERROR_INSUFFICIENT_BUFFER},
    {"QMGetAssociatedObject", QM_ERROR_INVALID_PARAMETER},
    {"QMGetAttributeValue", QM_ERROR_INVALID_PARAMETER},
    {"QMGetAttributeValueInfo", QM_ERROR_INVALID_PARAMETER},
    {"QMGetTemporaryHash", QM_ERROR_INVALID_PARAMETER},
};

// Names that must not be found: internal routines, the stdcall-decorated
// symbols, and the Windows names a DLL built with the C run-time would have.
const char *const kHiddenNames[] = {
    "QMSetUpContext", "QMReadSearchPolicy", "QMWriteSearchPolicy", "QMTrace",
    "QMEmitEvent",    "_DllEntry@12",       "DllEntry@12",         "DllMain",
    "DllMainCRTStartup",
};

using Entry = int32_t(QMAPI *)(void *, uint32_t, void *);

// A loaded library, unloaded when the object goes.
class Library {
public:
    explicit Library(const char *file)
    {
#if defined(_WIN32)
        handle_ = LoadLibraryA(file);
#else
        handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Library()
    {
#if defined(_WIN32)
        if (handle_) FreeLibrary(handle_);
#else
        if (handle_) dlclose(handle_);
#endif
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    static std::string LastError()
    {
#if defined(_WIN32)
        return "error " + std::to_string(GetLastError());
#else
        const char *text = dlerror();
        return text ? text : "";
#endif
    }

    // The plain function pointer type every lookup goes through; casting
    // to the export's own type then needs no warning.
    using Address = void (*)(void);

    Address ByName(const char *name) const
    {
#if defined(_WIN32)
        return reinterpret_cast<Address>(GetProcAddress(handle_, name));
#else
        return reinterpret_cast<Address>(dlsym(handle_, name));
#endif
    }
#if defined(_WIN32)
    Address ByOrdinal(unsigned ordinal) const
    {
        return reinterpret_cast<Address>(
            GetProcAddress(handle_, MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
    }
#endif

private:
#if defined(_WIN32)
    HMODULE handle_ = nullptr;
#else
    void *handle_ = nullptr;
#endif
};

// Calls an export with `count` arguments, all zero, through a pointer of
// that many 32-bit (on 64-bit Linux: pointer-wide) arguments.
template <size_t... Index>
int32_t CallWithZeros(Library::Address address, std::index_sequence<Index...>)
{
    using Function = int32_t(QMAPI *)(decltype(static_cast<void>(Index), uintptr_t{})...);
    return reinterpret_cast<Function>(address)((static_cast<void>(Index), uintptr_t{0})...);
}

int32_t CallWithZeros(Library::Address address, unsigned count)
{
    switch (count) {
    case 1: return CallWithZeros(address, std::make_index_sequence<1>{});
    case 2: return CallWithZeros(address, std::make_index_sequence<2>{});
    case 3: return CallWithZeros(address, std::make_index_sequence<3>{});
    case 4: return CallWithZeros(address, std::make_index_sequence<4>{});
    case 5: return CallWithZeros(address, std::make_index_sequence<5>{});
    case 6: return CallWithZeros(address, std::make_index_sequence<6>{});
    case 7: return CallWithZeros(address, std::make_index_sequence<7>{});
    case 8: return CallWithZeros(address, std::make_index_sequence<8>{});
    }
    ADD_FAILURE() << "no call with " << count << " arguments";
    return -1;
}

struct Variant {
    const char *label;
    const char *file;
    const ExpectedExport *exports;
    bool diagnostic;
};
const Variant kVariants[] = {
    {"production", QM_PRODUCTION_LIBRARY, kProductionExports, false},
    {"diagnostic", QM_DIAGNOSTIC_LIBRARY, kDiagnosticExports, true},
};

void PrintTo(const Variant &variant, std::ostream *out) { *out << variant.file; }

class ExportsAtRunTime : public testing::TestWithParam<Variant> {};

TEST_P(ExportsAtRunTime, EveryExportIsFoundByItsName)
{
    Library library(GetParam().file);
    ASSERT_TRUE(library.loaded()) << GetParam().file << ": " << Library::LastError();
    for (const ExpectedExport *e = GetParam().exports; e->name; ++e)
        EXPECT_NE(nullptr, library.ByName(e->name)) << e->name;
}

#if defined(_WIN32)
TEST_P(ExportsAtRunTime, EveryOrdinalLeadsToTheExportOfThatName)
{
    Library library(GetParam().file);
    ASSERT_TRUE(library.loaded()) << GetParam().file << ": " << Library::LastError();
    bool used[64] = {};
    for (const ExpectedExport *e = GetParam().exports; e->name; ++e) {
        ASSERT_LT(e->ordinal, 64u);
        used[e->ordinal] = true;
        Library::Address by_ordinal = library.ByOrdinal(e->ordinal);
        EXPECT_NE(nullptr, by_ordinal) << e->name << " @" << e->ordinal;
        EXPECT_EQ(library.ByName(e->name), by_ordinal) << e->name << " @" << e->ordinal;
    }
    // No other ordinal leads anywhere.
    for (unsigned ordinal = 1; ordinal < 64; ++ordinal) {
        if (used[ordinal]) continue;
        EXPECT_EQ(nullptr, library.ByOrdinal(ordinal)) << "@" << ordinal;
    }
}
#endif

TEST_P(ExportsAtRunTime, NoInternalOrDecoratedNameIsFound)
{
    Library library(GetParam().file);
    ASSERT_TRUE(library.loaded()) << GetParam().file << ": " << Library::LastError();
    for (const char *name : kHiddenNames) EXPECT_EQ(nullptr, library.ByName(name)) << name;
    if (!GetParam().diagnostic) {
        EXPECT_EQ(nullptr, library.ByName("QMSetTraceSink"));
        EXPECT_EQ(nullptr, library.ByName("QMSetEventSink"));
    }
}

TEST_P(ExportsAtRunTime, DllEntryAnswersTheLoaderReasons)
{
    Library library(GetParam().file);
    ASSERT_TRUE(library.loaded()) << GetParam().file << ": " << Library::LastError();
    Library::Address address = library.ByName("DllEntry");
    ASSERT_NE(nullptr, address);
    Entry entry = reinterpret_cast<Entry>(address);
    const struct {
        uint32_t reason;
        int32_t result;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {0x80000001u, 0}, {0xFFFFFFFFu, 0}};
    int module_stand_in = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, entry(&module_stand_in, c.reason, nullptr)) << "reason " << c.reason;
        EXPECT_EQ(c.result, entry(nullptr, c.reason, &module_stand_in)) << "reason " << c.reason;
    }
}

// Each export, called with the argument count of the table and all zeros,
// gives the answer of its argument checks; a wrong count or convention
// would unbalance the stack or read garbage as arguments.
TEST_P(ExportsAtRunTime, EveryExportAnswersZeroArgumentsThroughItsPointer)
{
    Library library(GetParam().file);
    ASSERT_TRUE(library.loaded()) << GetParam().file << ": " << Library::LastError();
    for (const ExpectedExport *e = GetParam().exports; e->name; ++e) {
        // The sinks return nothing.
        if (std::strcmp(e->name, "QMSetTraceSink") == 0 || std::strcmp(e->name, "QMSetEventSink") == 0)
            continue;
        const ZeroArgumentResult *expected = nullptr;
        for (const ZeroArgumentResult &r : kZeroArgumentResults)
            if (std::strcmp(r.name, e->name) == 0) expected = &r;
        ASSERT_NE(nullptr, expected) << e->name << " has no expected result here";
        Library::Address address = library.ByName(e->name);
        ASSERT_NE(nullptr, address) << e->name;
        volatile uint32_t marker = 0x5EEDF00Du;
        EXPECT_EQ(expected->result, CallWithZeros(address, e->arguments)) << e->name;
        EXPECT_EQ(0x5EEDF00Du, marker) << e->name << " disturbed its caller's frame";
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ExportsAtRunTime, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
