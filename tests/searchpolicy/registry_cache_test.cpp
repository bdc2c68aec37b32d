// The search-policy cache in the registry: what QMReadSearchPolicy makes of
// each stored form, the bytes QMWriteSearchPolicy stores, and
// QMDeleteSearchPolicy.
#include "searchpolicy_support.h"

namespace {

// A ceiling area between canaries, filled with a pattern that no read leaves.
struct CeilingArea {
    GuardedArea area{QM_NAME_BYTES, 0x5A};
    QMWCHAR *get() { return area.wide(); }
    bool Untouched() const { return area.AllBytesAre(0x5A) && area.CanariesIntact(); }
    std::string Text() { return Narrow(area.wide()); }
};

struct ReadResult {
    int32_t code;
    uint32_t order;
    CeilingArea ceiling;
};

void Read(uint32_t scope, ReadResult *result)
{
    result->order = 0xDEADBEEF;
    result->code = QMReadSearchPolicy(scope, &result->order, result->ceiling.get());
    EXPECT_TRUE(result->ceiling.area.CanariesIntact());
    ExpectNothingOpen();
}

const ScopeEntry &EntryOf(uint32_t scope)
{
    return scope == 1 ? kUserEntry : kWorkstationEntry;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

using SearchPolicyRead = SearchPolicyTest;

TEST_F(SearchPolicyRead, NoKeyGivesTwoAndTheDefaultOrderAndLeavesTheCeiling)
{
    for (uint32_t scope : {1u, 2u}) {
        ReadResult result;
        Read(scope, &result);
        EXPECT_EQ(2, result.code);
        EXPECT_EQ(0x00040201u, result.order);
        EXPECT_TRUE(result.ceiling.Untouched());
    }
}

// One stored entry and what a read of it delivers. Orders are given as the
// stored bytes; an empty ceiling text with has_ceiling false is no value.
struct StoredCase {
    const char *what;
    std::vector<uint8_t> order_bytes; // empty: no order value
    DWORD order_type;
    bool has_ceiling;
    std::string ceiling;
    int32_t code;
    uint32_t order;
    bool ceiling_delivered;
    std::string ceiling_read;
};
void PrintTo(const StoredCase &c, std::ostream *out) { *out << c.what; }


class StoredForms : public SearchPolicyTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredForms, ReadDeliversWhatTheStoredFormMeans)
{
    const StoredCase &c = GetParam();
    for (uint32_t scope : {1u, 2u}) {
        SCOPED_TRACE(scope);
        const ScopeEntry &entry = EntryOf(scope);
        if (!c.order_bytes.empty()) WriteRawOrder(entry, c.order_bytes, c.order_type);
        if (c.has_ceiling) WriteRawCeiling(entry, c.ceiling);

        // The other scope's entry holds something else, which must not leak in.
        const ScopeEntry &other = EntryOf(3 - scope);
        WriteRawOrder(other, Bytes({2, 2, 2, 2}));
        WriteRawCeiling(other, "O=Other");

        ReadResult result;
        Read(scope, &result);
        EXPECT_EQ(c.code, result.code);
        EXPECT_EQ(c.order, result.order) << std::hex << result.order;
        if (c.ceiling_delivered) {
            EXPECT_EQ(c.ceiling_read, result.ceiling.Text());
        } else {
            EXPECT_TRUE(result.ceiling.Untouched());
        }
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUserEntry.key_path);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kWorkstationEntry.key_path);
    }
}

const std::string kLongAnsi = Repeat('c', 256);

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredForms,
    ::testing::Values(
        StoredCase{"only a ceiling", {}, REG_DWORD, true, "OU=Sales.O=Corp", 2, 0x00040201u,
                   false, ""},
        StoredCase{"containers then groups", Bytes({4, 2, 0, 0}), REG_DWORD, true,
                   "OU=Sales.O=Corp", 0, 0x00000204u, true, "OU=Sales.O=Corp"},
        StoredCase{"order 0 is the default", Bytes({0, 0, 0, 0}), REG_DWORD, true, "O=Corp", 0,
                   0x00040201u, true, "O=Corp"},
        StoredCase{"two bytes of another type", Bytes({2, 4}), REG_BINARY, true, "O=Corp", 0,
                   0x00000402u, true, "O=Corp"},
        StoredCase{"one byte", Bytes({4}), REG_BINARY, false, "", 0, 0x00000004u, true, ""},
        StoredCase{"eight bytes", Bytes({1, 2, 4, 0, 0, 0, 0, 0}), REG_BINARY, true, "O=Corp",
                   234, 0x00040201u, false, ""},
        StoredCase{"no ceiling value", Bytes({1, 4, 0, 0}), REG_DWORD, false, "", 0,
                   0x00000401u, true, ""},
        StoredCase{"empty ceiling", Bytes({1, 4, 0, 0}), REG_DWORD, true, "", 0, 0x00000401u,
                   true, ""},
        StoredCase{"the longest ceiling", Bytes({1, 2, 4, 0}), REG_DWORD, true, kLongAnsi, 0,
                   0x00040201u, true, kLongAnsi},
        // Longer than the read's buffer: no ceiling, and the order keeps
        // its container steps.
        StoredCase{"ceiling of 258 bytes", Bytes({1, 2, 4, 0}), REG_DWORD, true,
                   Repeat('d', 257), 0, 0x00040201u, true, ""},
        StoredCase{"ceiling of 400 bytes", Bytes({4, 4, 1, 4}), REG_DWORD, true,
                   Repeat('e', 399), 0, 0x04010404u, true, ""}),
    [](const ::testing::TestParamInfo<StoredCase> &info) { return TestNameOf(info.param.what); });

// A ceiling of 257 bytes and no NUL cannot be converted: the ceiling is
// empty and a cached order loses its container steps; a cached 0 leaves
// the default, container step included.
TEST_F(SearchPolicyRead, CeilingWithoutTerminatorDropsTheContainerSteps)
{
    struct Case {
        std::vector<uint8_t> order_bytes;
        uint32_t order;
    };
    // The byte behind the 257 is not a NUL either: Windows would otherwise
    // store the terminator that the count left out.
    const std::string unterminated = Repeat('f', 258);
    for (const Case &c : {Case{Bytes({1, 2, 4, 0}), 0x00000201u},
                          Case{Bytes({0, 0, 0, 0}), 0x00040201u},
                          Case{Bytes({4, 5, 6, 0x0C}), 0x08020100u}}) {
        WriteRawOrder(kWorkstationEntry, c.order_bytes);
        WriteRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value, REG_SZ,
                 unterminated.data(), 257);
        ASSERT_EQ(257u,
                  ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).bytes.size());
        ReadResult result;
        Read(2, &result);
        EXPECT_EQ(0, result.code);
        EXPECT_EQ(c.order, result.order) << std::hex << result.order;
        EXPECT_EQ("", result.ceiling.Text());
    }
}

// Each read tells what it gave as one event (QM_EVENT_CACHE_READ), for
// readers of the diagnostic variant such as the tool's --explain: the
// code, the order and ceiling the lookup takes, and whether the stored
// ceiling was unusable.
struct CacheReadEvents {
    std::vector<QMEvent> events;
    std::vector<std::string> ceilings;
    static void Take(const QMEvent *event, void *user)
    {
        if (event->id != QM_EVENT_CACHE_READ) return;
        CacheReadEvents *taken = static_cast<CacheReadEvents *>(user);
        taken->events.push_back(*event);
        taken->ceilings.push_back(event->ceiling != nullptr ? Narrow(event->ceiling) : "(null)");
    }
};

TEST_F(SearchPolicyRead, EachReadIsTheEventOfWhatItGave)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> order_bytes; // empty: nothing stored
        std::string ceiling;
        size_t ceiling_bytes; // 0: the text and its NUL
        int32_t code;
        uint32_t order;
        std::string taken_ceiling;
        uint32_t unusable;
    };
    const std::string unterminated = Repeat('f', 258);
    const Case cases[] = {
        {"nothing cached", {}, "", 0, 2, 0x00040201u, "", 0},
        {"cached", Bytes({4, 2, 0, 0}), "OU=A.O=T", 0, 0, 0x00000204u, "OU=A.O=T", 0},
        {"unusable ceiling", Bytes({1, 2, 4, 0}), unterminated, 257, 0, 0x00000201u, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kWorkstationEntry.key_path);
        if (!c.order_bytes.empty()) {
            WriteRawOrder(kWorkstationEntry, c.order_bytes);
            WriteRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value, REG_SZ, c.ceiling.data(),
                     c.ceiling_bytes != 0 ? c.ceiling_bytes : c.ceiling.size() + 1);
        }
        CacheReadEvents taken;
        QMSetEventSink(CacheReadEvents::Take, &taken);
        ReadResult result;
        Read(2, &result);
        QMSetEventSink(nullptr, nullptr);
        ASSERT_EQ(1u, taken.events.size());
        const QMEvent &event = taken.events.front();
        EXPECT_EQ(QM_FIELD_CEILING | QM_FIELD_CODE | QM_FIELD_ORDER | QM_FIELD_NUMBER | QM_FIELD_SCOPE, event.fields);
        EXPECT_EQ(c.code, event.code);
        EXPECT_EQ(result.code, event.code);
        EXPECT_EQ(c.order, event.order) << std::hex << event.order;
        EXPECT_EQ(result.order, event.order);
        EXPECT_EQ(c.taken_ceiling, taken.ceilings.front());
        EXPECT_EQ(c.unusable, event.number);
        EXPECT_EQ(2u, event.scope);
    }
}

// Every scope other than 1 reads the workstation entry.
TEST_F(SearchPolicyRead, ScopesOtherThanOneReadTheWorkstationEntry)
{
    WriteRawOrder(kUserEntry, Bytes({1, 0, 0, 0}));
    WriteRawCeiling(kUserEntry, "O=User");
    WriteRawOrder(kWorkstationEntry, Bytes({2, 4, 0, 0}));
    WriteRawCeiling(kWorkstationEntry, "O=Workstation");
    for (uint32_t scope : {0u, 2u, 3u, 0xFFFFFFFFu}) {
        ReadResult result;
        Read(scope, &result);
        EXPECT_EQ(0, result.code);
        EXPECT_EQ(0x00000402u, result.order);
        EXPECT_EQ("O=Workstation", result.ceiling.Text());
    }
    ReadResult user;
    Read(1, &user);
    EXPECT_EQ(0x00000001u, user.order);
    EXPECT_EQ("O=User", user.ceiling.Text());
}

using SearchPolicyWrite = SearchPolicyTest;

// The stored form, byte for byte, under each scope's own names.
TEST_F(SearchPolicyWrite, StoresTheOrderAsFourBytesAndTheCeilingWithItsNul)
{
    struct Case {
        uint32_t scope;
        const ScopeEntry *entry;
    };
    for (const Case &c : {Case{1, &kUserEntry}, Case{2, &kWorkstationEntry},
                          Case{0, &kWorkstationEntry}, Case{3, &kWorkstationEntry}}) {
        SCOPED_TRACE(c.scope);
        EXPECT_EQ(0, QMWriteSearchPolicy(c.scope, 0x00010204u, QM_TEXT("OU=Sales.O=Corp")));
        ExpectNothingOpen();

        RawValue order = ReadRaw(c.entry->key_path, c.entry->order_value);
        ASSERT_EQ(0, order.code);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), order.type);
        EXPECT_EQ(Bytes({4, 2, 1, 0}), order.bytes);

        RawValue ceiling = ReadRaw(c.entry->key_path, c.entry->ceiling_value);
        ASSERT_EQ(0, ceiling.code);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), ceiling.type);
        EXPECT_EQ(CeilingBytes("OU=Sales.O=Corp"), ceiling.bytes);

        // Nothing under the other scope's key, and no value of its names.
        const ScopeEntry &other = c.entry == &kUserEntry ? kWorkstationEntry : kUserEntry;
        EXPECT_FALSE(KeyExists(other.key_path));
        EXPECT_EQ(2, ReadRaw(c.entry->key_path, other.order_value).code);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, c.entry->key_path);
    }
}

TEST_F(SearchPolicyWrite, DefaultOrderIsStoredAsOneTwoFourZero)
{
    EXPECT_EQ(0, QMWriteSearchPolicy(2, SEARCH_ORDER_DEFAULT, QM_TEXT("[Root]")));
    RawValue order = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value);
    EXPECT_EQ(Bytes({1, 2, 4, 0}), order.bytes);
    EXPECT_EQ(CeilingBytes("[Root]"),
              ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).bytes);
}

TEST_F(SearchPolicyWrite, EmptyCeilingIsStoredAsTheNulAlone)
{
    EXPECT_EQ(0, QMWriteSearchPolicy(1, 0x00000004u, QM_TEXT("")));
    RawValue ceiling = ReadRaw(kUserEntry.key_path, kUserEntry.ceiling_value);
    ASSERT_EQ(0, ceiling.code);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), ceiling.type);
    EXPECT_EQ(Bytes({0}), ceiling.bytes);
}

// A ceiling of 256 characters takes 257 bytes and comes back whole; the
// written entry reads back as it was written.
TEST_F(SearchPolicyWrite, LongestCeilingRoundTrips)
{
    const std::string text = "OU=" + Repeat('x', 246) + ".O=Corp";
    ASSERT_EQ(256u, text.size());
    QmString wide = Wide(text);
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00020104u, wide.c_str()));
    RawValue ceiling = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value);
    EXPECT_EQ(257u, ceiling.bytes.size());
    EXPECT_EQ(CeilingBytes(text), ceiling.bytes);

    ReadResult result;
    Read(2, &result);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(0x00020104u, result.order);
    EXPECT_EQ(text, result.ceiling.Text());
}

// Writing replaces both values; nothing of the older entry is kept.
TEST_F(SearchPolicyWrite, RewriteReplacesBothValues)
{
    EXPECT_EQ(0, QMWriteSearchPolicy(1, 0x00000201u, QM_TEXT("OU=Old.O=Corp")));
    EXPECT_EQ(0, QMWriteSearchPolicy(1, 0x00000004u, QM_TEXT("O=New")));
    ReadResult result;
    Read(1, &result);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(0x00000004u, result.order);
    EXPECT_EQ("O=New", result.ceiling.Text());
}

// A key that already exists with other values in it is opened and written.
TEST_F(SearchPolicyWrite, WritesIntoAnExistingKey)
{
    WriteRaw(kWorkstationEntry.key_path, "Unrelated", REG_SZ, "keep", 5);
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000102u, QM_TEXT("O=Corp")));
    EXPECT_EQ(Bytes({2, 1, 0, 0}),
              ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);
    EXPECT_EQ(CeilingBytes("keep"), ReadRaw(kWorkstationEntry.key_path, "Unrelated").bytes);
}

#if !defined(_WIN32)
// Characters outside ASCII pass through the ANSI code page both ways.
TEST_F(SearchPolicyWrite, CeilingGoesThroughTheAnsiCodePage)
{
    ASSERT_EQ(0, QMWin32SetAnsiCodePage(1252));
    const QMWCHAR ceiling[] = {u'O', u'U', u'=', 0x00E9, u'.', u'O', u'=', 0x20AC, 0};
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000001u, ceiling));
    EXPECT_EQ(Bytes({'O', 'U', '=', 0xE9, '.', 'O', '=', 0x80, 0}),
              ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).bytes);
    ReadResult result;
    Read(2, &result);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(QmString(ceiling), QmString(result.ceiling.get()));
}

// In a double-byte code page 129 two-byte characters need 259 bytes: the
// ceiling value is deleted rather than left beside the new order. 128 of
// them fit in 257 bytes exactly.
TEST_F(SearchPolicyWrite, CeilingThatDoesNotFitInTheCodePageIsDeleted)
{
    ASSERT_EQ(0, QMWin32SetAnsiCodePage(932));
    QmString fits(128, static_cast<QMWCHAR>(0x3042));
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00040201u, fits.c_str()));
    RawValue stored = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value);
    ASSERT_EQ(0, stored.code);
    ASSERT_EQ(257u, stored.bytes.size());
    EXPECT_EQ(0x82, stored.bytes[0]);
    EXPECT_EQ(0xA0, stored.bytes[1]);
    EXPECT_EQ(0, stored.bytes[256]);
    ReadResult whole;
    Read(2, &whole);
    EXPECT_EQ(fits, QmString(whole.ceiling.get()));

    QmString too_long(129, static_cast<QMWCHAR>(0x3042));
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000204u, too_long.c_str()));
    ExpectNothingOpen();
    EXPECT_EQ(2, ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).code);
    EXPECT_EQ(Bytes({4, 2, 0, 0}),
              ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);

    // Deleting a ceiling that is not there is no failure either.
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000001u, too_long.c_str()));
    ReadResult result;
    Read(2, &result);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(0x00000001u, result.order);
    EXPECT_EQ("", result.ceiling.Text());
}

// A store that cannot be written: the registry's code, nothing written.
TEST_F(SearchPolicyWrite, StoreThatCannotBeWrittenGivesItsCode)
{
    EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000204u, QM_TEXT("O=Old")));
    ASSERT_EQ(0, chmod(store_.c_str(), 0444));
    EXPECT_EQ(5, QMWriteSearchPolicy(2, 0x00000001u, QM_TEXT("O=New")));
    EXPECT_EQ(5, QMWriteSearchPolicy(1, 0x00000001u, QM_TEXT("O=New")));
    ExpectNothingOpen();
    ReadResult result;
    Read(2, &result);
    EXPECT_EQ(0x00000204u, result.order);
    EXPECT_EQ("O=Old", result.ceiling.Text());
    EXPECT_FALSE(KeyExists(kUserEntry.key_path));
}
#endif

using SearchPolicyDelete = SearchPolicyTest;

TEST_F(SearchPolicyDelete, OtherScopesAreRefusedAndNothingIsDeleted)
{
    WriteRawOrder(kUserEntry, Bytes({1, 0, 0, 0}));
    WriteRawOrder(kWorkstationEntry, Bytes({2, 0, 0, 0}));
    for (uint32_t scope : {0u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(87, QMDeleteSearchPolicy(scope));
        ExpectNothingOpen();
    }
    EXPECT_TRUE(KeyExists(kUserEntry.key_path));
    EXPECT_TRUE(KeyExists(kWorkstationEntry.key_path));
}

TEST_F(SearchPolicyDelete, AbsentKeyGivesTwo)
{
    EXPECT_EQ(2, QMDeleteSearchPolicy(1));
    EXPECT_EQ(2, QMDeleteSearchPolicy(2));
    ExpectNothingOpen();
}

// Only the scope's own key goes: the keys above it and the other scope's
// entry stay, and the next read of the scope finds nothing.
TEST_F(SearchPolicyDelete, RemovesOnlyTheScopesOwnKey)
{
    struct Case {
        uint32_t scope;
        const ScopeEntry *entry;
        const ScopeEntry *other;
        const char *parent;
    };
    for (const Case &c :
         {Case{1, &kUserEntry, &kWorkstationEntry, "SOFTWARE\\Orvane"},
          Case{2, &kWorkstationEntry, &kUserEntry, "SOFTWARE\\Orvane\\Quillmast"}}) {
        SCOPED_TRACE(c.scope);
        EXPECT_EQ(0, QMWriteSearchPolicy(1, 0x00000001u, QM_TEXT("O=User")));
        EXPECT_EQ(0, QMWriteSearchPolicy(2, 0x00000002u, QM_TEXT("O=Workstation")));
        EXPECT_EQ(0, QMDeleteSearchPolicy(c.scope));
        ExpectNothingOpen();
        EXPECT_FALSE(KeyExists(c.entry->key_path));
        EXPECT_TRUE(KeyExists(c.parent));
        EXPECT_TRUE(KeyExists(c.other->key_path));
        EXPECT_EQ(0, ReadRaw(c.other->key_path, c.other->order_value).code);

        ReadResult result;
        Read(c.scope, &result);
        EXPECT_EQ(2, result.code);
        EXPECT_EQ(0x00040201u, result.order);
        EXPECT_EQ(2, QMDeleteSearchPolicy(c.scope));
    }
}

TEST_F(SearchPolicyDelete, TracesBeforeTheScopeIsTested)
{
    for (uint32_t scope : {0u, 1u}) {
        TraceCollector traces;
        QMDeleteSearchPolicy(scope);
        EXPECT_EQ(std::vector<std::string>{"QMDeleteSearchPolicy called!\n"}, traces.Lines());
    }
}

} // namespace
