// Sixteen threads run the three lookups on one object while other threads
// rewrite the search-policy cache of the same scope and delete it. Each
// answer must be one that some state of the cache gives: some order that
// was written (or discovered, or the default) with some ceiling that was
// written (or none). The states and their answers are worked out first,
// one at a time.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "../searchpolicy/searchpolicy_support.h"
#include "stress_directory.h"

namespace {

const std::string kDirectory = StressDirectory("CORP");

const QMWCHAR *const kTree = QM_TEXT("CORP");
const QMWCHAR *const kObject = QM_TEXT("CN=WS1.OU=Sales.O=Corp");
const QMWCHAR *const kPackageClass = QM_TEXT("Workstation Package");
const QMWCHAR *const kPolicyClass = QM_TEXT("Workstation Policy");
constexpr uint32_t kScope = 2;

// What the rewriting threads store, by turns.
const uint32_t kOrders[] = {0x00040201u, 0x00000204u, 0x00010402u, 0x00000004u, 0x00000102u};
const QMWCHAR *const kCeilings[] = {QM_TEXT(""), QM_TEXT("OU=Sales.O=Corp"), QM_TEXT("O=Corp"),
                                    QM_TEXT("[Root]")};

enum Kind { kSingle, kList, kSchedule, kKinds };

// One answer: the code and the names, as text.
std::string Ask(Kind kind)
{
    std::string answer;
    if (kind == kSingle) {
        QMWCHAR name[QM_NAME_UNITS] = {};
        int32_t code = QMGetAssociatedObject(0, kTree, kScope, kObject, kPackageClass, kPolicyClass, name);
        answer = std::to_string(code) + ":" + (code == 0 ? Narrow(name) : "");
    } else {
        std::vector<uint8_t> area(4096, 0xEE);
        int32_t code = kind == kList
                           ? QMGetAllAssociatedObjects(0, kTree, kScope, kObject, kPackageClass,
                                                       kPolicyClass, static_cast<uint32_t>(area.size()),
                                                       area.data())
                           : QMGetAllScheduledObjects(kTree, kScope, kObject, kPackageClass,
                                                      static_cast<uint32_t>(area.size()), area.data());
        answer = std::to_string(code) + ":";
        if (code == 0)
            for (const std::string &name : NameListOf(area.data(), area.size())) answer += name + ";";
    }
    return answer;
}

class LookupStress : public SearchPolicyTest {
protected:
    void SetUp() override
    {
        SearchPolicyTest::SetUp();
        LoadDirectory(kDirectory);
    }
    void Forget() { QMDeleteSearchPolicy(kScope); }
    void Store(uint32_t order, const QMWCHAR *ceiling, bool keep_ceiling)
    {
        ASSERT_EQ(0, QMWriteSearchPolicy(kScope, order, ceiling));
        if (!keep_ceiling) {
            HKEY key;
            ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWorkstationEntry.key_path, 0,
                                                   KEY_ALL_ACCESS, &key));
            RegDeleteValueA(key, kWorkstationEntry.ceiling_value);
            RegCloseKey(key);
        }
    }
};

TEST_F(LookupStress, SixteenLookupsWhileTheCacheIsRewrittenAndDeleted)
{
    // Every state the cache can be seen in, and what each lookup answers
    // in it. Reads that find no entry discover the directory's policy.
    std::set<std::string> explained[kKinds];
    std::vector<uint32_t> orders(std::begin(kOrders), std::end(kOrders));
    orders.push_back(0x00000102u); // discovered: groups, then the object
    for (uint32_t order : orders) {
        for (const QMWCHAR *ceiling : kCeilings)
            for (bool keep : {true, false}) {
                Store(order, ceiling, keep);
                for (int kind = 0; kind < kKinds; ++kind) explained[kind].insert(Ask(Kind(kind)));
            }
    }
    Forget();
    for (int kind = 0; kind < kKinds; ++kind) {
        explained[kind].insert(Ask(Kind(kind))); // discovered and read back
        Forget();
    }
    // A key made afresh that holds no order yet, or an order without its
    // ceiling: both read as above; and when the second read fails too, the
    // default order and no ceiling (stored here as the nearest state).
    Store(SEARCH_ORDER_DEFAULT, QM_TEXT(""), false);
    for (int kind = 0; kind < kKinds; ++kind) explained[kind].insert(Ask(Kind(kind)));
    // The answers differ between states, so that a mixed-up read shows.
    EXPECT_GE(explained[kSingle].size(), 3u);
    EXPECT_GE(explained[kList].size(), 5u);
    EXPECT_GE(explained[kSchedule].size(), 5u);

    constexpr int kLookupThreads = 16;
    constexpr int kRounds = 60;
    std::atomic<int> lookups_left{kLookupThreads};
    std::atomic<int> rewrites{0}, deletions{0};
    std::vector<std::map<std::string, int>> seen(kLookupThreads);
    std::vector<std::string> unexplained(kLookupThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kLookupThreads; ++t)
        threads.emplace_back([&, t] {
            // At least kRounds each, and on until the cache has really
            // changed under the lookups a few times over.
            for (int round = 0; round < kRounds || rewrites.load() <= 10 || deletions.load() <= 5; ++round) {
                const Kind kind = Kind((t + round) % kKinds);
                std::string answer = Ask(kind);
                ++seen[t][answer];
                if (!explained[kind].count(answer)) unexplained[t] += answer + " | ";
            }
            lookups_left.fetch_sub(1);
        });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int n = w; lookups_left.load() > 0; ++n) {
                QMWriteSearchPolicy(kScope, kOrders[n % 5], kCeilings[(n / 5 + w) % 4]);
                rewrites.fetch_add(1);
                std::this_thread::yield();
            }
        });
    threads.emplace_back([&] {
        while (lookups_left.load() > 0) {
            QMDeleteSearchPolicy(kScope);
            deletions.fetch_add(1);
            std::this_thread::yield();
        }
    });
    for (std::thread &thread : threads) thread.join();

    std::map<std::string, int> all;
    for (int t = 0; t < kLookupThreads; ++t) {
        EXPECT_EQ("", unexplained[t]) << "thread " << t;
        for (auto &[answer, count] : seen[t]) all[answer] += count;
    }
    // The cache really changed under the lookups.
    EXPECT_GT(rewrites.load(), 10);
    EXPECT_GT(deletions.load(), 5);
    EXPECT_GE(all.size(), 4u);
    int lookups = 0;
    for (auto &[answer, count] : all) lookups += count;
    std::printf("lookup stress: %d lookups, %zu distinct answers, %d rewrites, %d deletions\n", lookups,
                all.size(), rewrites.load(), deletions.load());
    ExpectNothingOpen();
}

} // namespace
