// Two processes rewrite one scope's cache while two others read it: every
// read finds nothing cached (a write was under way) or a whole order value
// and a ceiling that some writer wrote. The writers take turns through the
// scope's mutex, so that one's order never stands beside the other's
// ceiling (two_writers_test.cpp); a reader racing one writer finds a whole
// entry (torn_entry_test.cpp).
#include "searchpolicy_support.h"

#if !defined(_WIN32)

#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>

namespace {

struct Entry {
    uint32_t order;
    QmString ceiling;
};

// What the writers write, with values that a torn write would mix up:
// orders that differ in every byte, ceilings of very different lengths.
std::vector<Entry> WrittenEntries()
{
    return {
        {0x00040201u, QM_TEXT("[Root]")},                      // before the writers start
        {0x00010204u, QM_TEXT("OU=Sales.OU=East.O=Corp")},     // the discovered one
        {0x04040404u, QM_TEXT("OU=") + QmString(246, QM_TEXT('z')) + QM_TEXT(".O=Corp")},
        {0x01010102u, QM_TEXT("")},
        {0x02020201u, QM_TEXT("O=Corp")},
    };
}

constexpr int kRewrites = 60;

struct Shared {
    std::atomic<int> writers_left;
    std::atomic<int> reads;
};

// Runs `work` in a child process; the child's exit status is its verdict.
pid_t Spawn(int (*work)(Shared *), Shared *shared)
{
    pid_t child = fork();
    if (child == 0) _exit(work(shared));
    return child;
}

int DiscoveringWriter(Shared *shared)
{
    int failures = 0;
    for (int i = 0; i < kRewrites; ++i)
        if (QMCacheSearchPolicy(QM_TEXT("CORP"), 2, QM_TEXT("CN=WS1.OU=Sales.OU=East.O=Corp")) != 0)
            ++failures;
    shared->writers_left.fetch_sub(1);
    return failures == 0 ? 0 : 1;
}

int RewritingWriter(Shared *shared)
{
    const std::vector<Entry> entries = WrittenEntries();
    int failures = 0;
    for (int i = 0; i < kRewrites; ++i) {
        const Entry &entry = entries[2 + i % 3];
        if (QMWriteSearchPolicy(2, entry.order, entry.ceiling.c_str()) != 0) ++failures;
    }
    shared->writers_left.fetch_sub(1);
    return failures == 0 ? 0 : 1;
}

int Reader(Shared *shared)
{
    const std::vector<Entry> entries = WrittenEntries();
    int bad = 0;
    // At least a few reads, and on until both writers are done.
    for (int n = 0; n < 20 || shared->writers_left.load() > 0; ++n) {
        uint32_t order = 0;
        QMWCHAR ceiling[QM_NAME_UNITS + 8];
        for (QMWCHAR &unit : ceiling) unit = 0x5A5A;
        int32_t result = QMReadSearchPolicy(2, &order, ceiling);
        if (result == ERROR_FILE_NOT_FOUND && order == SEARCH_ORDER_DEFAULT) {
            shared->reads.fetch_add(1);
            if (QMWin32OpenKeys() != 0) ++bad;
            continue;
        }
        bool order_known = false, ceiling_known = false;
        for (const Entry &entry : entries) {
            order_known = order_known || entry.order == order;
            ceiling_known = ceiling_known || entry.ceiling == ceiling;
        }
        bool canary_intact = true;
        for (size_t i = QM_NAME_UNITS; i < sizeof ceiling / sizeof ceiling[0]; ++i)
            canary_intact = canary_intact && ceiling[i] == 0x5A5A;
        if (result != 0 || !order_known || !ceiling_known || !canary_intact) {
            if (bad++ == 0)
                std::fprintf(stderr, "read %d: result %d, order 0x%08X, ceiling \"%s\"\n", n,
                             result, order, Narrow(ceiling).c_str());
        }
        shared->reads.fetch_add(1);
        if (QMWin32OpenKeys() != 0) ++bad;
    }
    return bad == 0 ? 0 : 1;
}

using SearchPolicyProcesses = SearchPolicyTest;

TEST_F(SearchPolicyProcesses, ReadersSeeWholeValuesWhileTwoWritersRewrite)
{
    LoadDirectory(
        R"({"tree":"CORP","objects":[)"
        R"({"name":"OU=East.O=Corp","attributes":{"DM:Policy":[)"
        R"({"flags":1,"target":"CN=Containers.OU=East.O=Corp","class":"Container Package"}]}},)"
        R"({"name":"CN=Containers.OU=East.O=Corp","attributes":{"DM:Policy":[)"
        R"({"flags":1,"target":"CN=Search.OU=East.O=Corp","class":"Search Policy"}]}},)"
        R"({"name":"CN=Search.OU=East.O=Corp","attributes":{"DM:Search Order":"210","DM:Search Type":1}}]})");
    const std::vector<Entry> entries = WrittenEntries();
    ASSERT_EQ(0, QMWriteSearchPolicy(2, entries[0].order, entries[0].ceiling.c_str()));

    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, memory);
    Shared *shared = new (memory) Shared{{2}, {0}};

    std::vector<pid_t> children = {Spawn(Reader, shared), Spawn(Reader, shared),
                                   Spawn(DiscoveringWriter, shared),
                                   Spawn(RewritingWriter, shared)};
    for (pid_t child : children) {
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "process " << child << " status " << status;
    }
    EXPECT_GE(shared->reads.load(), 40);
    munmap(memory, sizeof(Shared));

    // Afterwards the entry is one that a writer wrote last.
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS];
    EXPECT_EQ(0, QMReadSearchPolicy(2, &order, ceiling));
    bool known = false;
    for (const Entry &entry : entries) known = known || entry.order == order;
    EXPECT_TRUE(known) << std::hex << order;
}

} // namespace

#endif
