// The cached entry is never torn: a writer ended between any two of its
// value writes leaves the old entry whole or no order at all (nothing
// cached), never an order beside a ceiling it was not written with, and a
// reader racing a writer gets one whole entry or "not cached".
#include "searchpolicy_support.h"

#include <atomic>
#include <cstdio>
#include <thread>

#if !defined(_WIN32)
#include <sys/wait.h>

#include "value_calls.h"
#endif

namespace {

struct Whole {
    uint32_t order;
    QmString ceiling;
};

// Two entries that differ in every byte of the order and in the length of
// the ceiling, so that a mixed pair shows.
const Whole kFirst = {0x00010204u, QM_TEXT("OU=Sales.OU=East.O=Corp")};
const Whole kSecond = {0x02020401u, QM_TEXT("O=Corp")};

enum class Seen { kFirst, kSecond, kNotCached, kTorn };

// One read through the library, classified; what it found when torn.
Seen ReadEntry(uint32_t scope, std::string *found)
{
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS];
    ceiling[0] = QM_TEXT('?');
    ceiling[1] = 0;
    const int32_t result = QMReadSearchPolicy(scope, &order, ceiling);
    char text[96];
    std::snprintf(text, sizeof text, "result %d, order 0x%08X, ceiling ", result, order);
    *found = text + (result == 0 ? "\"" + Narrow(ceiling) + "\"" : std::string("-"));
    if (result == ERROR_FILE_NOT_FOUND && order == SEARCH_ORDER_DEFAULT &&
        Narrow(ceiling) == "?")
        return Seen::kNotCached;
    if (result != 0) return Seen::kTorn;
    if (order == kFirst.order && kFirst.ceiling == ceiling) return Seen::kFirst;
    if (order == kSecond.order && kSecond.ceiling == ceiling) return Seen::kSecond;
    return Seen::kTorn;
}

#if !defined(_WIN32)

using TornEntry = SearchPolicyTest;

// The writer makes three value calls: the order goes, the ceiling is
// written, the order is written. Ended before the first, the old entry
// stands; before the second or third, the order is gone; after all three,
// the new entry stands. The child's end stands in for a crash.
TEST_F(TornEntry, WriterEndedBetweenItsValueWritesLeavesAWholeEntryOrNone)
{
    struct Expected {
        bool old_whole;
        bool new_whole;
        bool new_ceiling;
    };
    // By the value call before which the writer ends; 4: it finishes.
    const Expected expected[5] = {{}, {true, false, false}, {false, false, false},
                                  {false, false, true}, {false, true, true}};
    int counts[4] = {0, 0, 0, 0};
    for (int round = 0; round < 1000; ++round) {
        const Whole &before = round % 2 ? kFirst : kSecond;
        const Whole &written = round % 2 ? kSecond : kFirst;
        const uint32_t end_at = 1 + static_cast<uint32_t>(round / 2) % 4;
        const uint32_t scope = 1 + static_cast<uint32_t>(round / 8) % 2;
        const ScopeEntry &entry = scope == 1 ? kUserEntry : kWorkstationEntry;
        SCOPED_TRACE("round " + std::to_string(round) + ", ended before value call " +
                     std::to_string(end_at));
        ASSERT_EQ(0, QMWriteSearchPolicy(scope, before.order, before.ceiling.c_str()));

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            EndProcessAtValueCall(end_at);
            QMWriteSearchPolicy(scope, written.order, written.ceiling.c_str());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(end_at == 4 ? 0 : kEndedAtValueCall, WEXITSTATUS(status));

        std::string found;
        const Seen seen = ReadEntry(scope, &found);
        const Expected &e = expected[end_at];
        const Seen wanted = e.old_whole ? (&before == &kFirst ? Seen::kFirst : Seen::kSecond)
                            : e.new_whole ? (&written == &kFirst ? Seen::kFirst : Seen::kSecond)
                                          : Seen::kNotCached;
        ASSERT_EQ(static_cast<int>(wanted), static_cast<int>(seen)) << found;
        ++counts[static_cast<int>(seen)];

        // As stored: the order whole or absent, the ceiling the old one or
        // the new one.
        const RawValue order = ReadRaw(entry.key_path, entry.order_value);
        const RawValue ceiling = ReadRaw(entry.key_path, entry.ceiling_value);
        if (e.old_whole || e.new_whole) {
            ASSERT_EQ(0, order.code);
            EXPECT_EQ(OrderBytes(e.new_whole ? written.order : before.order), order.bytes);
        } else {
            EXPECT_EQ(ERROR_FILE_NOT_FOUND, order.code);
        }
        ASSERT_EQ(0, ceiling.code);
        EXPECT_EQ(CeilingBytes(Narrow((e.new_ceiling ? written : before).ceiling.c_str())),
                  ceiling.bytes);
    }
    EXPECT_EQ(0, counts[static_cast<int>(Seen::kTorn)]);
    std::printf("writer ended 750 times between its value writes, finished 250 times: "
                "%d reads found no order, none a torn entry\n",
                counts[static_cast<int>(Seen::kNotCached)]);
}

#endif

// A reader racing a writer. In each of 1,000 rounds the writer rewrites the
// entry once, alternating two entries, while the reader reads it over and
// over until the write is done; a round starts when both are ready, so no
// read spans more than one write. Every read finds one whole entry or
// nothing cached.
TEST_F(SearchPolicyTest, ReaderRacingAWriterFindsAWholeEntryOrNone)
{
    constexpr int kRounds = 1000;
    ASSERT_EQ(0, QMWriteSearchPolicy(2, kFirst.order, kFirst.ceiling.c_str()));
    std::atomic<int> arrived{0};
    std::atomic<int> written{0};
    auto start_round = [&arrived](int round) {
        arrived.fetch_add(1);
        while (arrived.load() < 2 * (round + 1)) std::this_thread::yield();
    };

    std::atomic<int> write_failures{0};
    std::thread writer([&] {
        for (int round = 0; round < kRounds; ++round) {
            start_round(round);
            // A short, varying head start for the reader.
            for (int spin = 0; spin < (round * 37) % 2000; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            const Whole &entry = round % 2 ? kFirst : kSecond;
            if (QMWriteSearchPolicy(2, entry.order, entry.ceiling.c_str()) != 0)
                write_failures.fetch_add(1);
            written.store(round + 1);
        }
    });

    int counts[4] = {0, 0, 0, 0};
    std::string first_torn;
    for (int round = 0; round < kRounds; ++round) {
        start_round(round);
        do {
            std::string found;
            const Seen seen = ReadEntry(2, &found);
            if (seen == Seen::kTorn && first_torn.empty())
                first_torn = "round " + std::to_string(round) + ": " + found;
            ++counts[static_cast<int>(seen)];
        } while (written.load() < round + 1);
    }
    writer.join();

    EXPECT_EQ(0, write_failures.load());
    EXPECT_EQ(0, counts[static_cast<int>(Seen::kTorn)]) << first_torn;
    std::printf("racing reader: %d reads of the first entry, %d of the second, %d found "
                "nothing cached, %d torn\n",
                counts[0], counts[1], counts[2], counts[3]);
    // The writer's last entry stands.
    std::string found;
    EXPECT_EQ(static_cast<int>(Seen::kFirst), static_cast<int>(ReadEntry(2, &found))) << found;
}

// Lookups that find the cache empty at the same moment each discover the
// same search policy and write it. A rewrite that keeps the stored order
// leaves it in place and only replaces the ceiling, so a reader beside it
// always finds an entry: the order with the old ceiling or with the new one,
// both whole, and never "not cached".
TEST_F(SearchPolicyTest, RewriteWithTheStoredOrderNeverTakesTheOrderAway)
{
    const QmString other_ceiling = QM_TEXT("OU=East.O=Corp");
    ASSERT_EQ(0, QMWriteSearchPolicy(2, kFirst.order, kFirst.ceiling.c_str()));
    std::atomic<bool> done{false};
    std::atomic<int> write_failures{0};
    std::thread writer([&] {
        for (int round = 0; round < 500; ++round) {
            const QmString &ceiling = round % 2 ? kFirst.ceiling : other_ceiling;
            if (QMWriteSearchPolicy(2, kFirst.order, ceiling.c_str()) != 0)
                write_failures.fetch_add(1);
        }
        done.store(true);
    });
    int reads = 0;
    std::string first_wrong;
    do {
        uint32_t order = 0;
        QMWCHAR ceiling[QM_NAME_UNITS];
        ceiling[0] = 0;
        const int32_t result = QMReadSearchPolicy(2, &order, ceiling);
        const bool whole = result == 0 && order == kFirst.order &&
                           (kFirst.ceiling == ceiling || other_ceiling == ceiling);
        if (!whole && first_wrong.empty())
            first_wrong = "result " + std::to_string(result) + ", ceiling " + Narrow(ceiling);
        ++reads;
    } while (!done.load());
    writer.join();
    EXPECT_EQ(0, write_failures.load());
    EXPECT_EQ("", first_wrong) << "after " << reads << " reads";
}

} // namespace
