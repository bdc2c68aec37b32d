// Bad input at every export: null pointers, empty strings, names of 256 and
// 257 characters, lone surrogates, sizes 0, 1 and 0xFFFFFFFF over small
// real areas, scopes 0, 3 and 0xFFFFFFFF. Each output area ends where an
// inaccessible page begins and has canary bytes before it, so a write past
// either end is caught.
//
// The caller's size must be true: the attribute reader and the list exports
// zero-fill as many bytes as the size says once the arguments pass their
// checks. A size larger than the real area is therefore tested only on the
// paths that touch nothing: an argument refused, no context, or no place
// searched.
#include <fstream>
#include <functional>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "../searchpolicy/searchpolicy_support.h"

namespace {

// `size` bytes that end where an inaccessible page begins, with canary
// bytes in front. Only the first bytes are backed when `size` is larger
// than a page would need: an area claimed to be 0xFFFFFFFF bytes long is
// given its first `real` bytes.
class PageGuardedArea {
public:
    // These bytes lie directly before the area and count towards the mapping's size, so they fit
    // even when the area itself fills whole pages.
    static constexpr size_t kCanary = 64;
    static constexpr uint8_t kCanaryByte = 0xA5;

    explicit PageGuardedArea(size_t real, uint8_t fill = 0xEE) : real_(real), fill_(fill)
    {
        const size_t page = PageSize();
        // Rounds the area plus its canary up to whole pages. With 4096-byte pages and real = 16,
        // (16 + 64 + 4095) / 4096 gives one page, so used is 4096 and total_ is 8192 with the
        // guard page added.
        const size_t used = ((real + kCanary + page - 1) / page) * page;
        total_ = used + page;
#if defined(_WIN32)
        // Reserves and commits the guard page together with the rest, because VirtualProtect below
        // works only on committed pages.
        base_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, total_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old;
        // The old protection is not used afterwards, but VirtualProtect fails when it is given no
        // place to store it.
        VirtualProtect(base_ + used, page, PAGE_NOACCESS, &old);
#else
        void *mapped = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
        if (base_) mprotect(base_ + used, page, PROT_NONE);
#endif
        // The area is placed by its end, not its start: one byte past it is the first byte of the
        // guard page. For real = 16 and used = 4096 it starts at offset 4080, with the canary at
        // 4016 to 4079. For real = 0 it starts on the guard page itself, so writing even one byte
        // faults.
        area_ = base_ + used - real;
        std::memset(area_ - kCanary, kCanaryByte, kCanary);
        std::memset(area_, fill, real);
    }
    ~PageGuardedArea()
    {
#if defined(_WIN32)
        // MEM_RELEASE takes the base address of the reservation and a size of 0, and frees the
        // guard page too.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, total_);
#endif
    }
    // The destructor releases the mapping, so a copy would release the same pages a second time.
    PageGuardedArea(const PageGuardedArea &) = delete;
    PageGuardedArea &operator=(const PageGuardedArea &) = delete;

    uint8_t *data() { return area_; }
    QMWCHAR *wide() { return reinterpret_cast<QMWCHAR *>(area_); }
    // Catches writes before the area only. A write past the end never gets this far, because it
    // faults on the guard page during the call.
    bool CanariesIntact() const
    {
        // Walks back from area_[-1] to area_[-64]. The cast makes the index signed, since negating
        // a size_t would wrap to a huge positive one.
        for (size_t i = 1; i <= kCanary; ++i)
            if (area_[-static_cast<ptrdiff_t>(i)] != kCanaryByte) return false;
        return true;
    }
    // Compares with the constructor's fill, so a zero-fill shows as a change. A byte written with
    // the fill's own value can't be told from an untouched one. With real = 0 only the canary is
    // compared.
    bool Untouched() const
    {
        for (size_t i = 0; i < real_; ++i)
            if (area_[i] != fill_) return false;
        return CanariesIntact();
    }

private:
    static size_t PageSize()
    {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        // Asked at run time because page sizes differ between systems, and the guard page has to
        // start exactly on a page boundary.
        return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

    uint8_t *base_ = nullptr;
    uint8_t *area_ = nullptr;
    // Kept because munmap needs the whole length, guard page included.
    size_t total_ = 0;
    size_t real_;
    uint8_t fill_;
};

// Expands the operation table to its ordinals alone, dropping the names, so an operation added to
// the table is counted by DirectoryCalls without a change here.
#define BAD_INPUT_ORDINAL(name, ordinal) ordinal,
const uint32_t kOrdinals[] = {DIR_OPERATION_TABLE(BAD_INPUT_ORDINAL)};
#undef BAD_INPUT_ORDINAL
// Sums the calls of every operation in the table. The result speaks for a single export call only
// if the counters were reset just before it, as Check does.
uint32_t DirectoryCalls()
{
    uint32_t calls = 0;
    for (uint32_t ordinal : kOrdinals) calls += DirSimCallCount(ordinal);
    return calls;
}

// Builds a name of exactly `length` units: 3 for the prefix, 7 for the suffix and letters between.
// For 256 the loop stops at 249 units, which makes 246 letters, the first of them 'd' because the
// size is 3 then. A length below 10 still gives the 10 units of prefix and suffix.
QmString Name(size_t length)
{
    QmString name = QM_TEXT("CN=");
    while (name.size() + 7 < length) name.push_back(static_cast<QMWCHAR>('a' + name.size() % 26));
    return name + QM_TEXT(".O=Corp");
}
const QmString kName256 = Name(256);
// One unit over the longest object name that QMCacheSearchPolicy, QMGetAssociatedObject and the
// list exports accept in the rows below; those exports refuse it before any directory call.
const QmString kName257 = Name(257);
// Names with a high or a low surrogate standing alone.
const QmString kLoneHigh = QmString(QM_TEXT("CN=WS")) + static_cast<QMWCHAR>(0xD800) + QM_TEXT(".OU=Sales.O=Corp");
// Holds both kinds, the low one first and text between them, so the two can't be read as one valid
// pair.
const QmString kLoneLow = QmString(QM_TEXT("CN=")) + static_cast<QMWCHAR>(0xDC00) + QM_TEXT(".OU=") +
                          static_cast<QMWCHAR>(0xDBFF) + QM_TEXT(".O=Corp");

const QmString kTreeName = QM_TEXT("CORP");
const QmString kWS1 = QM_TEXT("CN=WS1.OU=Sales.O=Corp");
const QmString kPackageClass = QM_TEXT("Workstation Package");
const QmString kPolicyClass = QM_TEXT("Workstation Policy");

// What one row expects. Codes are exact unless `any_code`; a row that is
// refused before the directory is asked makes no directory call.
struct Expect {
    // Rows fill this struct by position, as in {0, false, false, true}. Swapping two of the flags
    // would still compile and quietly change what every such row checks.
    int32_t code;
    bool untouched = false;          // the output areas are as the caller left them
    bool no_directory_calls = false; // refused before any directory operation
    // When set, `code` is ignored and Check asks only for a negative result.
    bool any_code = false;           // the directory's code, whatever it is
};

class BadInput : public SearchPolicyTest {
protected:
    void SetUp() override
    {
        // Runs first, so that the directory loaded below is the one the tests see, whatever the
        // base set-up leaves behind.
        SearchPolicyTest::SetUp();
        std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/directory.json");
        std::stringstream text;
        text << in.rdbuf();
        LoadDirectory(text.str());
    }

    // Runs a row: the call, then the checks that hold for every row; the
    // call's code.
    int32_t Check(const std::string &what, const Expect &expect, const std::function<int32_t()> &call,
               const std::function<bool()> &untouched = [] { return true; },
               const std::function<bool()> &intact = [] { return true; })
    {
        // Adds the row's label to each failure reported from here on; the rows run in loops, so
        // the line alone would not tell which one failed.
        SCOPED_TRACE(what);
        // Has to come directly before the call: opening the caller's context and the rows before
        // this one also reach the directory, and their calls would otherwise be counted against
        // this row.
        DirSimResetCounters();
        const int32_t code = call();
        if (!expect.any_code) {
            EXPECT_EQ(expect.code, code);
        } else {
            // Directory codes are negative, so success or a positive Win32 code such as
            // ERROR_FILE_NOT_FOUND fails the row.
            EXPECT_LT(code, 0);
        }
        // Asked only of rows that promise it, since an accepted call may fill its area. The check
        // of the surrounding bytes below runs for every row, successful ones included.
        if (expect.untouched) {
            EXPECT_TRUE(untouched()) << "an output was written";
        }
        EXPECT_TRUE(intact()) << "a byte outside an output was written";
        if (expect.no_directory_calls) {
            EXPECT_EQ(0u, DirectoryCalls());
        }
        // Nothing open but the caller's own context, if it has one.
        EXPECT_EQ(caller_contexts_, DirSimOpenContexts());
        EXPECT_EQ(0u, DirSimOpenBuffers());
#if !defined(_WIN32)
        // These counts must be zero outright rather than equal to an earlier reading, so a test
        // may not hold a heap block, local block or registry key of its own while it runs rows.
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
        EXPECT_EQ(0u, QMWin32OpenKeys());
#endif
        return code;
    }

    // A test that keeps a TestContext open across its rows sets this to 1 before the first Check;
    // the others leave it 0. The count is compared for equality, so a call that closed the
    // caller's context fails as well as one that leaked its own.
    uint32_t caller_contexts_ = 0;

    // Whether neither scope's cache was touched by the row.
    static bool NoCache() { return !KeyExists(kUserEntry.key_path) && !KeyExists(kWorkstationEntry.key_path); }
};

// The outcome of a failed argument check: the exact code, outputs untouched and not one directory
// call.
const Expect kRefused{QM_ERROR_INVALID_PARAMETER, true, true};

TEST_F(BadInput, DllEntry)
{
    // 0 to 3 are the four reasons Win32 passes to a DLL entry point. The next line starts at 4,
    // the first value beyond them, which has to be answered with 0.
    for (uint32_t reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(1, DllEntry(nullptr, reason, nullptr)) << reason;
    for (uint32_t reason : {4u, 0xFFFFFFFFu, 0x80000000u}) EXPECT_EQ(0, DllEntry(nullptr, reason, nullptr)) << reason;
    // Neither 1 nor the all-ones value points at readable memory, so an entry point that followed
    // either pointer would crash here.
    EXPECT_EQ(1, DllEntry(reinterpret_cast<void *>(1), 1, reinterpret_cast<void *>(~uintptr_t(0))));
    EXPECT_EQ(0u, DirectoryCalls());
    ExpectNothingOpen();
}

TEST_F(BadInput, QMGetAttributeValue)
{
    TestContext context(kTreeName.c_str());
    // The context above stays open for the whole test, so every row has to end with exactly one
    // open.
    caller_contexts_ = 1;
    struct Row {
        const char *what;
        const QMWCHAR *object;
        const QMWCHAR *attribute;
        uint32_t all;
        uint32_t size;      // as the caller says
        size_t real;        // as it is
        bool null_buffer;
        Expect expect;
    };
    // The rows keep only the pointers from c_str(), so these strings have to live as long as the
    // table does.
    const QmString names = QM_TEXT("Names"), empty = QM_TEXT("");
    // Rows that give only a code don't ask for an untouched area, because the reader may have
    // zero-filled it by then. Size 0 fails for an attribute with values but gives 0 for one
    // without, so the size matters only once there is something to store. The object of 257 passes
    // the argument checks here and gets whatever code the directory gives.
    const Row rows[] = {
        {"null object", nullptr, names.c_str(), 1, 16, 16, false, kRefused},
        {"null attribute", kWS1.c_str(), nullptr, 1, 16, 16, false, kRefused},
        {"null buffer", kWS1.c_str(), names.c_str(), 1, 16, 16, true, kRefused},
        {"empty object", empty.c_str(), names.c_str(), 1, 16, 16, false, kRefused},
        {"empty attribute", kWS1.c_str(), empty.c_str(), 1, 16, 16, false, kRefused},
        {"null buffer and empty object", empty.c_str(), names.c_str(), 1, 16, 16, true, kRefused},
        {"size 0xFFFFFFFF, null object", nullptr, names.c_str(), 1, 0xFFFFFFFFu, 8, false, kRefused},
        {"size 0xFFFFFFFF, empty attribute", kWS1.c_str(), empty.c_str(), 0, 0xFFFFFFFFu, 8, false, kRefused},
        {"size 0xFFFFFFFF, null buffer", kWS1.c_str(), names.c_str(), 1, 0xFFFFFFFFu, 0, true, kRefused},
        {"size 0", kWS1.c_str(), names.c_str(), 1, 0, 0, false, {QM_ERROR_INSUFFICIENT_BUFFER}},
        {"size 1", kWS1.c_str(), names.c_str(), 0, 1, 1, false, {QM_ERROR_INSUFFICIENT_BUFFER}},
        {"size 0, no values", kWS1.c_str(), QM_TEXT("Empty"), 1, 0, 0, false, {0}},
        {"size 1, a 4-byte number", kWS1.c_str(), QM_TEXT("Number"), 0, 1, 1, false, {QM_ERROR_INSUFFICIENT_BUFFER}},
        {"object of 256", kName256.c_str(), names.c_str(), 1, 16, 16, false, {DIR_ERR_NO_SUCH_OBJECT}},
        {"object of 257", kName257.c_str(), names.c_str(), 1, 16, 16, false, {0, false, false, true}},
        {"lone high surrogate", kLoneHigh.c_str(), names.c_str(), 1, 16, 16, false, {DIR_ERR_NO_SUCH_OBJECT}},
        {"lone low surrogates", kLoneLow.c_str(), names.c_str(), 1, 16, 16, false, {DIR_ERR_NO_SUCH_OBJECT}},
        {"attribute with a lone surrogate", kWS1.c_str(), kLoneHigh.c_str(), 1, 16, 16, false,
         {DIR_ERR_NO_SUCH_ATTRIBUTE}},
    };
    for (const Row &row : rows) {
        // A fresh area for each row, so that the fill and canary don't carry marks of an earlier
        // call.
        PageGuardedArea area(row.real);
        Check(row.what, row.expect,
              [&] {
                  return QMGetAttributeValue(context.get(), row.object, row.attribute, row.all, row.size,
                                             row.null_buffer ? nullptr : area.data());
              },
              [&] { return area.Untouched(); }, [&] { return area.CanariesIntact(); });
    }
    // Contexts that are not open: the directory's code, nothing written
    // outside the area.
    for (DirContext bad : {0, -1, 0x7FFFFFFF}) {
        PageGuardedArea area(16);
        // The first function is only a placeholder that lets the canary check be passed after it:
        // these rows don't claim that the area stays untouched.
        Check("context " + std::to_string(bad), {0, false, false, true},
              [&] { return QMGetAttributeValue(bad, kWS1.c_str(), QM_TEXT("Names"), 1, 16, area.data()); },
              [] { return true; }, [&] { return area.CanariesIntact(); });
    }
}

TEST_F(BadInput, QMGetAttributeValueInfo)
{
    TestContext context(kTreeName.c_str());
    caller_contexts_ = 1;
    struct Row {
        const char *what;
        const QMWCHAR *object;
        const QMWCHAR *attribute;
        bool null_count, null_total;
        Expect expect;
    };
    const QmString names = QM_TEXT("Names"), empty = QM_TEXT("");
    // Unlike the value reader, this export has to leave its outputs alone on every failure listed,
    // including those the directory reports. In the last row both names are unknown, and the
    // object's code is the one that comes back.
    const Row rows[] = {
        {"null object", nullptr, names.c_str(), false, false, kRefused},
        {"null attribute", kWS1.c_str(), nullptr, false, false, kRefused},
        {"null count", kWS1.c_str(), names.c_str(), true, false, kRefused},
        {"null total", kWS1.c_str(), names.c_str(), false, true, kRefused},
        {"empty object", empty.c_str(), names.c_str(), false, false, kRefused},
        {"empty attribute", kWS1.c_str(), empty.c_str(), false, false, kRefused},
        {"object of 256", kName256.c_str(), names.c_str(), false, false, {DIR_ERR_NO_SUCH_OBJECT, true}},
        {"object of 257", kName257.c_str(), names.c_str(), false, false, {0, true, false, true}},
        {"lone surrogates", kLoneLow.c_str(), kLoneHigh.c_str(), false, false, {DIR_ERR_NO_SUCH_OBJECT, true}},
    };
    for (const Row &row : rows) {
        // Each output gets its own guarded area of exactly four bytes, so a write wider than a
        // uint32_t faults. Both are inspected in the null rows too: with one pointer null, the
        // other output must not be written either.
        PageGuardedArea count(4), total(4);
        Check(row.what, row.expect,
              [&] {
                  return QMGetAttributeValueInfo(context.get(), row.object, row.attribute,
                                                 row.null_count ? nullptr : reinterpret_cast<uint32_t *>(count.data()),
                                                 row.null_total ? nullptr : reinterpret_cast<uint32_t *>(total.data()));
              },
              [&] { return count.Untouched() && total.Untouched(); },
              [&] { return count.CanariesIntact() && total.CanariesIntact(); });
    }
}

TEST_F(BadInput, QMCacheSearchPolicy)
{
    struct Row {
        const char *what;
        const QMWCHAR *tree;
        uint32_t scope;
        const QMWCHAR *object;
        Expect expect;
    };
    const QmString empty = QM_TEXT("");
    const Row rows[] = {
        {"null tree", nullptr, 2, kWS1.c_str(), kRefused},
        {"null object", kTreeName.c_str(), 2, nullptr, kRefused},
        {"empty tree", empty.c_str(), 2, kWS1.c_str(), kRefused},
        {"empty object", kTreeName.c_str(), 2, empty.c_str(), kRefused},
        {"scope 0", kTreeName.c_str(), 0, kWS1.c_str(), kRefused},
        {"scope 3", kTreeName.c_str(), 3, kWS1.c_str(), kRefused},
        {"scope 0xFFFFFFFF", kTreeName.c_str(), 0xFFFFFFFFu, kWS1.c_str(), kRefused},
        {"object of 257", kTreeName.c_str(), 2, kName257.c_str(), kRefused},
    };
    // The export has no output area, so NoCache takes the place of the untouched check: a refused
    // call may create neither scope's registry key. One key left behind would make the rows after
    // it fail too.
    for (const Row &row : rows)
        Check(row.what, row.expect, [&] { return QMCacheSearchPolicy(row.tree, row.scope, row.object); }, NoCache);

    // A tree name of 257 is accepted, but the directory knows no such tree
    // and answers no read: its code comes back and nothing is written.
    Check("tree of 257", {0, true, false, true},
          [&] { return QMCacheSearchPolicy(kName257.c_str(), 2, kWS1.c_str()); }, NoCache);
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));

    // Accepted, each writing a whole policy for the scope: a name of 256
    // characters and lone surrogates in the name that becomes the ceiling
    // (search type 1: the parent container).
    const QmString lone_parent = QmString(QM_TEXT("CN=WS.OU=")) + static_cast<QMWCHAR>(0xD800) + QM_TEXT(".O=Corp");
    // Each entry is a label, then the tree name and the object name in that order.
    const std::pair<const char *, std::pair<QmString, QmString>> accepted[] = {
        {"object of 256", {kTreeName, kName256}},
        {"lone surrogate in the ceiling", {kTreeName, lone_parent}},
    };
    for (const auto &[what, arguments] : accepted) {
        // NoCache is not passed, because this call is meant to write the workstation key that the
        // next lines read back.
        Check(what, {0}, [&] { return QMCacheSearchPolicy(arguments.first.c_str(), 2, arguments.second.c_str()); });
        RawValue order = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value);
        EXPECT_EQ(ERROR_SUCCESS, order.code) << what;
        EXPECT_EQ(4u, order.bytes.size()) << what;
        RawValue ceiling = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value);
        // A policy may have no ceiling, so a missing value is accepted and only a stored one is
        // checked.
        if (ceiling.code == ERROR_SUCCESS) {
            // Stops the test here, because back() on an empty vector is undefined.
            ASSERT_FALSE(ceiling.bytes.empty()) << what;
            // At most 256 bytes of text plus the ending zero, which has to be the last byte
            // stored.
            EXPECT_LE(ceiling.bytes.size(), 257u) << what;
            EXPECT_EQ(0, ceiling.bytes.back()) << what;
        }
        // Removes the workstation key, so the values read for the next name can only come from
        // that name's own call.
        QMDeleteSearchPolicy(2);
    }
}

TEST_F(BadInput, QMDeleteSearchPolicy)
{
    // Both keys have to exist before the refused calls, otherwise finding them afterwards would
    // prove nothing.
    ASSERT_EQ(0, QMWriteSearchPolicy(1, SEARCH_ORDER_DEFAULT, QM_TEXT("O=Corp")));
    ASSERT_EQ(0, QMWriteSearchPolicy(2, SEARCH_ORDER_DEFAULT, QM_TEXT("O=Corp")));
    // 0x80000001 is scope 1 with the top bit set: an export that looked at the low bits alone
    // would take it for the user scope and delete that key.
    for (uint32_t scope : {0u, 3u, 0xFFFFFFFFu, 0x80000001u}) {
        // Check gets no untouched function here and so accepts that part by default; the two lines
        // below look at the keys instead.
        Check("scope " + std::to_string(scope), kRefused, [&] { return QMDeleteSearchPolicy(scope); });
        EXPECT_TRUE(KeyExists(kUserEntry.key_path));
        EXPECT_TRUE(KeyExists(kWorkstationEntry.key_path));
    }
    Check("scope 1", {0, false, true}, [] { return QMDeleteSearchPolicy(1); });
    // Deleting a scope that has no key is reported with the Win32 code, not passed over as
    // success.
    Check("scope 1 again", {ERROR_FILE_NOT_FOUND, false, true}, [] { return QMDeleteSearchPolicy(1); });
    EXPECT_TRUE(KeyExists(kWorkstationEntry.key_path));
}

TEST_F(BadInput, QMGetAssociatedObject)
{
    struct Row {
        const char *what;
        uint32_t mode;
        const QMWCHAR *tree;
        uint32_t scope;
        const QMWCHAR *object;
        const QMWCHAR *package_class;
        const QMWCHAR *policy_class;
        bool null_name;
        Expect expect;
    };
    const QmString empty = QM_TEXT(""), two = QM_TEXT("CN");
    // An empty or two-unit object name is answered as not found, not as an invalid parameter, yet
    // still before any directory call. An empty tree or class name is refused.
    const Expect kShort{QM_ERROR_FILE_NOT_FOUND, true, true};
    const Expect kFound{0};
    // Scopes 0, 3 and 0xFFFFFFFF are accepted here, although QMCacheSearchPolicy and
    // QMDeleteSearchPolicy refuse them. The lone surrogate classes pass the argument checks, so
    // that row asks for an untouched name but not for an absence of directory calls.
    const Row rows[] = {
        {"null tree", 0, nullptr, 2, kWS1.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kRefused},
        {"null object", 0, kTreeName.c_str(), 2, nullptr, kPackageClass.c_str(), kPolicyClass.c_str(), false, kRefused},
        {"null package class", 0, kTreeName.c_str(), 2, kWS1.c_str(), nullptr, kPolicyClass.c_str(), false, kRefused},
        {"null policy class", 0, kTreeName.c_str(), 2, kWS1.c_str(), kPackageClass.c_str(), nullptr, false, kRefused},
        {"null name out", 0, kTreeName.c_str(), 2, kWS1.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), true, kRefused},
        {"empty tree", 0, empty.c_str(), 2, kWS1.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kRefused},
        {"empty package class", 0, kTreeName.c_str(), 2, kWS1.c_str(), empty.c_str(), kPolicyClass.c_str(), false, kRefused},
        {"empty policy class", 0, kTreeName.c_str(), 2, kWS1.c_str(), kPackageClass.c_str(), empty.c_str(), false, kRefused},
        {"empty object", 0, kTreeName.c_str(), 2, empty.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kShort},
        {"object of 2", 0, kTreeName.c_str(), 2, two.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kShort},
        {"object of 257", 0, kTreeName.c_str(), 2, kName257.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kRefused},
        {"object of 256", 0, kTreeName.c_str(), 2, kName256.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kFound},
        {"lone high surrogate", 0, kTreeName.c_str(), 2, kLoneHigh.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kFound},
        {"lone surrogate classes", 0, kTreeName.c_str(), 2, kWS1.c_str(), kLoneHigh.c_str(), kLoneLow.c_str(), false,
         {QM_ERROR_FILE_NOT_FOUND, true}},
        {"scope 0", 0, kTreeName.c_str(), 0, kWS1.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kFound},
        {"scope 3", 0, kTreeName.c_str(), 3, kWS1.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false, kFound},
        {"scope 0xFFFFFFFF", 0xFFFFFFFFu, kTreeName.c_str(), 0xFFFFFFFFu, kWS1.c_str(), kPackageClass.c_str(),
         kPolicyClass.c_str(), false, kFound},
        {"tree of 257", 0, kName257.c_str(), 2, kWS1.c_str(), kPackageClass.c_str(), kPolicyClass.c_str(), false,
         {0, true, false, true}},
    };
    for (const Row &row : rows) {
        PageGuardedArea name(QM_NAME_BYTES, 0x5A);
        const int32_t code = Check(row.what, row.expect,
                                   [&] {
                                       return QMGetAssociatedObject(row.mode, row.tree, row.scope, row.object,
                                                                    row.package_class, row.policy_class,
                                                                    row.null_name ? nullptr : name.wide());
                                   },
                                   [&] { return name.Untouched(); }, [&] { return name.CanariesIntact(); });
        // Only a call that answered wrote a name: a failed one leaves the
        // area as it was, without an ending zero before the guard page.
        if (row.expect.code == 0 && !row.expect.any_code && code == 0) {
            // All successful rows use objects under O=Corp and have to find the same policy. That
            // includes the 256-unit and the lone surrogate names, which the attribute reader
            // reports as no such object.
            EXPECT_EQ("CN=Pol.O=Corp", Narrow(name.wide())) << row.what;
        }
        // Clears what the row may have cached for the workstation scope, so the next row starts
        // without it. The result is ignored because refused rows leave nothing to delete.
        QMDeleteSearchPolicy(2);
    }
}

// The rows of both list exports. `policies` tells the association list
// (which has a mode and a policy class) from the scheduled action list.
class BadListInput : public BadInput {
protected:
    int32_t List(bool policies, uint32_t mode, const QMWCHAR *tree, uint32_t scope, const QMWCHAR *object,
                 const QMWCHAR *package_class, const QMWCHAR *policy_class, uint32_t size, void *buffer)
    {
        // The scheduled action list takes neither a mode nor a policy class, so both are dropped
        // here and the same rows can serve either export.
        return policies ? QMGetAllAssociatedObjects(mode, tree, scope, object, package_class, policy_class, size, buffer)
                        : QMGetAllScheduledObjects(tree, scope, object, package_class, size, buffer);
    }

    void Rows(bool policies)
    {
        struct Row {
            const char *what;
            uint32_t mode;
            const QMWCHAR *tree;
            uint32_t scope;
            const QMWCHAR *object;
            const QMWCHAR *package_class;
            const QMWCHAR *policy_class;
            uint32_t size;
            size_t real;
            bool null_buffer;
            Expect expect;
        };
        const QmString empty = QM_TEXT(""), two = QM_TEXT("CN");
        const QMWCHAR *tree = kTreeName.c_str(), *object = kWS1.c_str(), *package = kPackageClass.c_str(),
                      *policy = kPolicyClass.c_str();
        // The size is checked before the pointers: the first row passes size 0 with every pointer
        // null and still gets this code, not the invalid parameter one.
        const Expect kTooSmall{QM_ERROR_INSUFFICIENT_BUFFER, true, true};
        const Expect kShort{QM_ERROR_FILE_NOT_FOUND, true, true};
        const uint32_t kHuge = 0xFFFFFFFFu;
        // A vector, not an array, because the association list adds rows below. Sizes 1 and 3
        // can't hold a name and its ending zero: 3 bytes are one UTF-16 unit and half of another.
        // The rows expecting 0 get 600 bytes, which leaves room for a list.
        std::vector<Row> rows = {
            {"size 0, all null", 0, nullptr, 2, nullptr, nullptr, nullptr, 0, 0, true, kTooSmall},
            {"size 0", 0, tree, 2, object, package, policy, 0, 0, false, kTooSmall},
            {"null tree", 0, nullptr, 2, object, package, policy, 64, 64, false, kRefused},
            {"null object", 0, tree, 2, nullptr, package, policy, 64, 64, false, kRefused},
            {"null package class", 0, tree, 2, object, nullptr, policy, 64, 64, false, kRefused},
            {"null buffer", 0, tree, 2, object, package, policy, 64, 64, true, kRefused},
            {"empty tree", 0, empty.c_str(), 2, object, package, policy, 64, 64, false, kRefused},
            {"empty package class", 0, tree, 2, object, empty.c_str(), policy, 64, 64, false, kRefused},
            {"empty object", 0, tree, 2, empty.c_str(), package, policy, 64, 64, false, kShort},
            {"object of 2", 0, tree, 2, two.c_str(), package, policy, 64, 64, false, kShort},
            {"object of 257", 0, tree, 2, kName257.c_str(), package, policy, 64, 64, false, kRefused},
            // A size beyond the real area where nothing may be touched.
            {"size 0xFFFFFFFF, null tree", 0, nullptr, 2, object, package, policy, kHuge, 8, false, kRefused},
            {"size 0xFFFFFFFF, object of 2", 0, tree, 2, two.c_str(), package, policy, kHuge, 8, false, kShort},
            {"size 0xFFFFFFFF, object of 257", 0, tree, 2, kName257.c_str(), package, policy, kHuge, 8, false, kRefused},
            // Every size bigger than 0 but too small for a name: a name is
            // never written in part.
            {"size 1", 0, tree, 2, object, package, policy, 1, 1, false, {QM_ERROR_INSUFFICIENT_BUFFER}},
            {"size 3", 0, tree, 2, object, package, policy, 3, 3, false, {QM_ERROR_INSUFFICIENT_BUFFER}},
            {"object of 256", 0, tree, 2, kName256.c_str(), package, policy, 600, 600, false, {0}},
            {"lone high surrogate", 0, tree, 2, kLoneHigh.c_str(), package, policy, 600, 600, false, {0}},
            {"scope 0", 0, tree, 0, object, package, policy, 600, 600, false, {0}},
            {"scope 3", 0, tree, 3, object, package, policy, 600, 600, false, {0}},
            {"scope 0xFFFFFFFF", 0, tree, kHuge, object, package, policy, 600, 600, false, {0}},
        };
        // Only the association list receives these arguments. For the scheduled list List would
        // drop them, and the rows would test nothing.
        if (policies) {
            rows.push_back({"null policy class", 0, tree, 2, object, package, nullptr, 64, 64, false, kRefused});
            rows.push_back({"empty policy class", 0, tree, 2, object, package, empty.c_str(), 64, 64, false, kRefused});
            rows.push_back({"mode 0xFFFFFFFF", kHuge, tree, 2, object, package, policy, 600, 600, false, {0}});
        }
        for (const Row &row : rows) {
            PageGuardedArea area(row.real);
            Check(std::string(policies ? "association list: " : "scheduled list: ") + row.what, row.expect,
                  [&] {
                      return List(policies, row.mode, row.tree, row.scope, row.object, row.package_class,
                                  row.policy_class, row.size, row.null_buffer ? nullptr : area.data());
                  },
                  [&] { return area.Untouched(); }, [&] { return area.CanariesIntact(); });
            if (row.expect.code == 0) {
                // Bounded by the real size, so that reading the list back can't run into the guard
                // page.
                const std::vector<std::string> names = NameListOf(area.data(), row.real);
                EXPECT_FALSE(names.empty()) << row.what;
            }
            QMDeleteSearchPolicy(2);
        }

        // Claimed 0xFFFFFFFF bytes over 8 real ones, on paths that touch
        // nothing: no context (OpenDirectoryContext refused), and a cached
        // search order that selects no step for this object.
        PageGuardedArea area(8);
        // Makes the next attempt to open a context fail, once. The export has to answer with its
        // own out-of-memory code, not pass on -328. The row doesn't forbid directory calls, since
        // the attempt is one itself.
        ASSERT_EQ(0, DirSimAddFault("{\"operation\": \"OpenDirectoryContext\", \"code\": -328, \"count\": 1}"));
        Check("size 0xFFFFFFFF, no context", {QM_ERROR_NOT_ENOUGH_MEMORY, true},
              [&] { return List(policies, 0, tree, 2, object, package, policy, kHuge, area.data()); },
              [&] { return area.Untouched(); }, [&] { return area.CanariesIntact(); });
        // Keeps the fault away from the checks below, which have to get past opening a context.
        DirSimClearFaults();
        // The order is written for scope 2, the scope List is then called with. Each write
        // replaces the one before, so no delete is needed between rounds.
        for (uint32_t order : {0x00000008u, 0x80808080u}) {
            ASSERT_EQ(0, QMWriteSearchPolicy(2, order, QM_TEXT("")));
            Check("size 0xFFFFFFFF, no step", {QM_ERROR_FILE_NOT_FOUND, true},
                  [&] { return List(policies, 0, tree, 2, object, package, policy, kHuge, area.data()); },
                  [&] { return area.Untouched(); }, [&] { return area.CanariesIntact(); });
        }
        // Object and group steps only, for an object that is not a leaf.
        ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00000201u, QM_TEXT("")));
        Check("size 0xFFFFFFFF, not a leaf", {QM_ERROR_FILE_NOT_FOUND, true},
              [&] { return List(policies, 0, tree, 2, QM_TEXT("OU=Sales.O=Corp"), package, policy, kHuge, area.data()); },
              [&] { return area.Untouched(); }, [&] { return area.CanariesIntact(); });
        // Relies on the order 0x00000201 written above still being cached. Deleting or rewriting
        // it before this point would change what is tested, and with a claimed size of 0xFFFFFFFF
        // a search that did start would zero-fill into the guard page.
        if (policies) {
            // Containers only, and no step names the containers.
            Check("size 0xFFFFFFFF, containers only without a containers step", {QM_ERROR_FILE_NOT_FOUND, true},
                  [&] { return List(true, RESOLVE_CONTAINERS_ONLY, tree, 2, object, package, policy, kHuge, area.data()); },
                  [&] { return area.Untouched(); }, [&] { return area.CanariesIntact(); });
        }
        QMDeleteSearchPolicy(2);
    }
};

// Two tests rather than one loop, so that each export gets a fresh set-up and a failure carries
// its name.
TEST_F(BadListInput, QMGetAllAssociatedObjects) { Rows(true); }
TEST_F(BadListInput, QMGetAllScheduledObjects) { Rows(false); }

TEST_F(BadInput, QMGetTemporaryHash)
{
    const QmString empty = QM_TEXT("");
    // Exactly the 16 bytes of a hash, so writing one byte more faults.
    PageGuardedArea out(16, 0x5A);
    Check("null text", kRefused, [&] { return QMGetTemporaryHash(nullptr, out.data()); },
          [&] { return out.Untouched(); }, [&] { return out.CanariesIntact(); });
    Check("null output", kRefused, [&] { return QMGetTemporaryHash(kWS1.c_str(), nullptr); });
    // Accepted: the empty text, names of 256 and 257, lone surrogates; the
    // same text gives the same hash, and texts that differ in one unit
    // differ.
    std::vector<std::vector<uint8_t>> hashes;
    // The empty text is valid input here, while most exports above refuse an empty string. There
    // is no length limit at 256 either.
    for (const QmString *text : {&empty, &kName256, &kName257, &kLoneHigh, &kLoneLow}) {
        PageGuardedArea first(16, 0x5A), second(16, 0x5A);
        // The call has to succeed without any directory call. The always-true function is there
        // because the output is meant to be written.
        Check("text of " + std::to_string(text->size()), {0, false, true},
              [&] { return QMGetTemporaryHash(text->c_str(), first.data()); }, [] { return true; },
              [&] { return first.CanariesIntact(); });
        ASSERT_EQ(0, QMGetTemporaryHash(text->c_str(), second.data()));
        EXPECT_EQ(0, std::memcmp(first.data(), second.data(), 16));
        // Copies the hash out, because both areas are unmapped at the end of each round.
        hashes.emplace_back(first.data(), first.data() + 16);
    }
    // Compares each pair once: five texts give ten comparisons.
    for (size_t i = 0; i < hashes.size(); ++i)
        for (size_t j = i + 1; j < hashes.size(); ++j) EXPECT_NE(hashes[i], hashes[j]) << i << " " << j;
}

} // namespace
