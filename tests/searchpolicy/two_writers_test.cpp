// Two processes that find one scope's cache empty at the same moment each
// discover a different search policy (their objects lie under different
// containers) and write it. The entry left behind is one discovery's whole
// (its order beside its own ceiling) or nothing cached, never one's order
// beside the other's ceiling, also when either writer is killed at a random
// moment. Rounds: QM_TWO_WRITER_ROUNDS (1,000 unless set; 200 in the
// sanitizer builds).
#include "searchpolicy_support.h"

#if !defined(_WIN32)

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "hex_text.h"

namespace {

// Two containers, each with a search policy of its own: OU=East leads to
// the order containers, groups, object and the object's parent as the
// ceiling; OU=West to object, groups and the named ceiling O=Corp.
const char *const kTwoPolicies =
    R"({"tree":"CORP","objects":[)"
    R"({"name":"OU=East.O=Corp","attributes":{"DM:Policy":[)"
    R"({"flags":1,"target":"CN=PkgE.OU=East.O=Corp","class":"Container Package"}]}},)"
    R"({"name":"CN=PkgE.OU=East.O=Corp","attributes":{"DM:Policy":[)"
    R"({"flags":1,"target":"CN=SearchE.OU=East.O=Corp","class":"Search Policy"}]}},)"
    R"({"name":"CN=SearchE.OU=East.O=Corp","attributes":{"DM:Search Order":"210","DM:Search Type":1}},)"
    R"({"name":"CN=WS1.OU=East.O=Corp","attributes":{}},)"
    R"({"name":"OU=West.O=Corp","attributes":{"DM:Policy":[)"
    R"({"flags":1,"target":"CN=PkgW.OU=West.O=Corp","class":"Container Package"}]}},)"
    R"({"name":"CN=PkgW.OU=West.O=Corp","attributes":{"DM:Policy":[)"
    R"({"flags":1,"target":"CN=SearchW.OU=West.O=Corp","class":"Search Policy"}]}},)"
    R"({"name":"CN=SearchW.OU=West.O=Corp","attributes":{"DM:Search Order":"01","DM:Search Type":3,)"
    R"("DM:Search DN":"O=Corp"}},)"
    R"({"name":"CN=WS2.OU=West.O=Corp","attributes":{}}]})";

struct Discovery {
    const QMWCHAR *object;
    uint32_t order;
    const char *ceiling;
};
const Discovery kEast = {QM_TEXT("CN=WS1.OU=East.O=Corp"), 0x00010204u, "OU=East.O=Corp"};
const Discovery kWest = {QM_TEXT("CN=WS2.OU=West.O=Corp"), 0x00000201u, "O=Corp"};

// Both writers wait here, so that their lookups start together.
struct Start {
    std::atomic<int> arrived;
};

void LookUpInChild(Start *start, const Discovery &discovery)
{
    start->arrived.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (start->arrived.load() < 2 && std::chrono::steady_clock::now() < give_up) {
    }
    QMWCHAR name[QM_NAME_UNITS];
    QMGetAssociatedObject(0, QM_TEXT("CORP"), 2, discovery.object, QM_TEXT("Workstation Package"),
                          QM_TEXT("Workstation Policy"), name);
    _exit(0);
}

enum class Left { kEast, kWest, kNothing, kTorn };

// What the workstation entry holds, as stored.
Left StoredEntry(std::string *found)
{
    const RawValue order = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value);
    const RawValue ceiling = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value);
    *found = "order " + (order.code == 0 ? Hex(order.bytes.data(), order.bytes.size()) : "code " + std::to_string(order.code)) +
             ", ceiling " +
             (ceiling.code == 0 ? std::string(ceiling.bytes.begin(), ceiling.bytes.end())
                                : "code " + std::to_string(ceiling.code));
    if (order.code == ERROR_FILE_NOT_FOUND) return Left::kNothing;
    for (const Discovery *discovery : {&kEast, &kWest})
        if (order.code == 0 && order.bytes == OrderBytes(discovery->order) && ceiling.code == 0 &&
            ceiling.bytes == CeilingBytes(discovery->ceiling))
            return discovery == &kEast ? Left::kEast : Left::kWest;
    return Left::kTorn;
}

// Under the sanitizers a round costs ten times as much: 200 there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRounds = 200;
#else
constexpr int kDefaultRounds = 1000;
#endif

int RoundsToRun()
{
    const char *named = std::getenv("QM_TWO_WRITER_ROUNDS");
    const int rounds = named && *named ? std::atoi(named) : 0;
    return rounds > 0 ? rounds : kDefaultRounds;
}

void RunRounds(bool kill)
{
    LoadDirectory(kTwoPolicies);
    void *memory = mmap(nullptr, sizeof(Start), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, memory);
    Start *start = new (memory) Start{{0}};
    std::mt19937 random(20270105u);

    const int rounds = RoundsToRun();
    int counts[4] = {0, 0, 0, 0};
    int killed = 0;
    std::string first_torn;
    for (int round = 0; round < rounds; ++round) {
        const int32_t deleted = QMDeleteSearchPolicy(2);
        ASSERT_TRUE(deleted == 0 || deleted == ERROR_FILE_NOT_FOUND) << deleted;
        start->arrived.store(0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) LookUpInChild(start, i == 0 ? kEast : kWest);
        }
        if (kill) {
            // One writer, or both, at a moment within the time a lookup
            // and its writes take.
            while (start->arrived.load() < 2) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            const unsigned which = random() % 3;
            for (int i = 0; i < 2; ++i)
                if (which == 2 || which == static_cast<unsigned>(i)) ::kill(children[i], SIGKILL);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            if (WIFSIGNALED(status)) ++killed;
            else ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::string found;
        const Left left = StoredEntry(&found);
        ++counts[static_cast<int>(left)];
        if (left == Left::kTorn && first_torn.empty())
            first_torn = "round " + std::to_string(round) + ": " + found;
    }
    munmap(memory, sizeof(Start));
    std::printf("two writers%s, %d rounds: %d left the first discovery whole, %d the second, "
                "%d nothing cached, %d torn (%d writers killed)\n",
                kill ? " killed at random moments" : "", rounds, counts[0], counts[1], counts[2],
                counts[3], killed);
    EXPECT_EQ(0, counts[static_cast<int>(Left::kTorn)]) << first_torn;
    // Both sides wrote now and then, so the race was run.
    if (!kill) {
        EXPECT_GT(counts[0], 0);
        EXPECT_GT(counts[1], 0);
    }
}

using TwoWriters = SearchPolicyTest;

TEST_F(TwoWriters, DifferentDiscoveriesAtOnceLeaveOneWholeEntry) { RunRounds(false); }

TEST_F(TwoWriters, DifferentDiscoveriesAtOnceKilledAtRandomLeaveOneWholeEntryOrNone)
{
    RunRounds(true);
}

} // namespace

#endif
