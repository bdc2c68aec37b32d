// The process and local heaps: zero-filled blocks, refusal control, last
// error, counters, and frees of things that are not live blocks.
#include <atomic>
#include <thread>
#include <vector>

#include "win32_test_support.h"

namespace {

// The refusal settings and block counters outlive a single test, so each test must begin and end
// with no refusals and no open blocks. A test that leaks fails in its own TearDown, and a failed
// check in SetUp keeps the next body from running on wrong counts.
struct Heaps : ::testing::Test {
    void SetUp() override
    {
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
        ASSERT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
        ASSERT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
    }
    void TearDown() override
    {
        // A count of 0 lifts any refusal that a test left behind when it ended early.
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
    }
};

// Lets one test body run against both heaps. Any kind other than the process heap goes to the
// local heap. LMEM_FIXED makes the result a usable pointer.
void *Take(uint32_t kind, size_t bytes, bool zero)
{
    if (kind == QMWIN32_PROCESS_HEAP)
        return HeapAlloc(GetProcessHeap(), zero ? HEAP_ZERO_MEMORY : 0, bytes);
    return LocalAlloc(zero ? LMEM_ZEROINIT : LMEM_FIXED, bytes);
}

// The two frees report success in opposite ways: HeapFree returns TRUE, while LocalFree returns
// null and hands the block back on failure. A null block counts as freed on both heaps, so callers
// that count frees must skip nulls.
bool Give(uint32_t kind, void *block)
{
    if (kind == QMWIN32_PROCESS_HEAP) return HeapFree(GetProcessHeap(), 0, block) == TRUE;
    return LocalFree(block) == nullptr;
}

TEST_F(Heaps, ProcessHeapHandleIsFixed)
{
    EXPECT_NE(nullptr, GetProcessHeap());
    EXPECT_EQ(GetProcessHeap(), GetProcessHeap());
}

TEST_F(Heaps, ZeroFlagsGiveZeroedBlocksEvenWhenMemoryIsReused)
{
    for (uint32_t kind : {QMWIN32_PROCESS_HEAP, QMWIN32_LOCAL_HEAP}) {
        for (int round = 0; round < 50; ++round) {
            // From 100 to 1913 bytes, so that blocks of many sizes are reused.
            const size_t size = 100 + round * 37;
            // Dirty a block of the same size first, so that the zeroed one is
            // likely to be the same memory.
            auto *dirty = static_cast<uint8_t *>(Take(kind, size, false));
            ASSERT_NE(nullptr, dirty);
            std::memset(dirty, 0xCD, size);
            ASSERT_TRUE(Give(kind, dirty));
            auto *clean = static_cast<uint8_t *>(Take(kind, size, true));
            ASSERT_NE(nullptr, clean);
            for (size_t i = 0; i < size; ++i) ASSERT_EQ(0, clean[i]) << "kind " << kind;
            ASSERT_TRUE(Give(kind, clean));
        }
    }
}

TEST_F(Heaps, CountersFollowEachHeapSeparately)
{
    std::vector<void *> process, local;
    for (int i = 0; i < 5; ++i) process.push_back(Take(QMWIN32_PROCESS_HEAP, 16, false));
    for (int i = 0; i < 3; ++i) local.push_back(Take(QMWIN32_LOCAL_HEAP, 16, true));
    EXPECT_EQ(5u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
    EXPECT_EQ(3u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
    // Kind 3 is neither heap: both have blocks open at this point, yet the answer is 0.
    EXPECT_EQ(0u, QMWin32OpenBlocks(3));
    for (void *block : process) EXPECT_TRUE(Give(QMWIN32_PROCESS_HEAP, block));
    EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
    EXPECT_EQ(3u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
    for (void *block : local) EXPECT_TRUE(Give(QMWIN32_LOCAL_HEAP, block));
}

TEST_F(Heaps, ZeroByteBlocksAreRealBlocks)
{
    void *a = HeapAlloc(GetProcessHeap(), 0, 0);
    void *b = LocalAlloc(LPTR, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // A block of no bytes is counted like any other and has to be freed.
    EXPECT_EQ(1u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, a));
    EXPECT_EQ(nullptr, LocalFree(b));
}

struct RefusalCase {
    uint32_t skip;
    uint32_t count;
    const char *pattern; // one letter per allocation: o granted, x refused
};

TEST_F(Heaps, RefusalLetsSkipThroughThenRefusesCount)
{
    // Skip 1 and count 3 give "oxxxo": one request passes, three are refused, and the fifth is
    // granted because the count is used up. With a count of 0 nothing is refused, whatever the
    // skip.
    const RefusalCase cases[] = {
        {0, 1, "xoooo"},        {2, 1, "ooxoo"},    {1, 3, "oxxxo"},
        {0, QMWIN32_REFUSE_ALL, "xxxxxxxx"}, {3, QMWIN32_REFUSE_ALL, "oooxxxxx"},
        {5, 0, "oooooooo"},     {0, 0, "oooo"},
    };
    for (uint32_t kind : {QMWIN32_PROCESS_HEAP, QMWIN32_LOCAL_HEAP}) {
        for (const RefusalCase &c : cases) {
            QMWin32RefuseBlocks(kind, c.skip, c.count);
            std::string seen;
            std::vector<void *> taken;
            for (size_t i = 0; c.pattern[i]; ++i) {
                SetLastError(0);
                // Zeroed and plain requests alternate, as both must advance the same skip and
                // count.
                void *block = Take(kind, 24, i % 2 == 0);
                if (block) {
                    taken.push_back(block);
                    seen += 'o';
                } else {
                    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
                    seen += 'x';
                }
            }
            EXPECT_EQ(std::string(c.pattern), seen)
                << "kind " << kind << " skip " << c.skip << " count " << c.count;
            // Refused requests must not be counted as open.
            EXPECT_EQ(taken.size(), QMWin32OpenBlocks(kind));
            // Ends a refusal of everything before the next row sets its own.
            QMWin32RefuseBlocks(kind, 0, 0);
            for (void *block : taken) EXPECT_TRUE(Give(kind, block));
        }
    }
}

TEST_F(Heaps, RefusingOneHeapLeavesTheOtherAlone)
{
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, QMWIN32_REFUSE_ALL);
    void *block = HeapAlloc(GetProcessHeap(), 0, 32);
    EXPECT_NE(nullptr, block);
    // Refused while the process heap still grants, so each heap keeps its own refusal setting.
    EXPECT_EQ(nullptr, LocalAlloc(LPTR, 32));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
    void *local = LocalAlloc(LPTR, 32);
    EXPECT_NE(nullptr, local);
    EXPECT_EQ(nullptr, LocalFree(local));
}

TEST_F(Heaps, RefusalCountIsExactAcrossThreads)
{
    constexpr int kThreads = 8, kEach = 200;
    // The threads make 8 * 200 = 1600 requests. The first 150 pass, the next 300 are refused and
    // the other 1150 pass, in whatever order the threads run, so the total refused is fixed.
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 150, 300);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64);
                if (!block) {
                    // The last error belongs to the thread, so it has to be read here and not
                    // after the join.
                    if (GetLastError() == static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) ++refused;
                    continue;
                }
                HeapFree(GetProcessHeap(), 0, block);
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(300, refused.load());
}

TEST_F(Heaps, FreesOfWhatIsNotALiveBlockFail)
{
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
    EXPECT_EQ(nullptr, LocalFree(nullptr));

    void *heap_block = HeapAlloc(GetProcessHeap(), 0, 8);
    void *local_block = LocalAlloc(LPTR, 8);
    // Each heap frees only its own blocks.
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, local_block));
    // A failed LocalFree returns the pointer it was given.
    EXPECT_EQ(heap_block, LocalFree(heap_block));
    // Succeeds only if the attempt by the wrong heap left the block live.
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, heap_block));
    EXPECT_EQ(nullptr, LocalFree(local_block));
    // Twice is once too many.
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, heap_block));
    EXPECT_EQ(local_block, LocalFree(local_block));
    int on_stack = 0;
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, &on_stack));
}

// More blocks live at once than the block table has room for, taken on
// some threads and given back on others, each twice: every block is freed
// once, the second free of each fails, and the counters come out exact.
TEST_F(Heaps, ManyBlocksGivenBackOnOtherThreadsAreFreedOnceEach)
{
    // That makes 160000 blocks open at once, of 1 to 48 bytes.
    constexpr int kThreads = 8, kEach = 20000;
    for (uint32_t kind : {QMWIN32_PROCESS_HEAP, QMWIN32_LOCAL_HEAP}) {
        SCOPED_TRACE(kind);
        std::vector<std::vector<void *>> taken(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&taken, t, kind] {
                for (int i = 0; i < kEach; ++i) taken[t].push_back(Take(kind, 1 + i % 48, i % 2 == 0));
            });
        for (auto &thread : threads) thread.join();
        threads.clear();
        // A refused or uncounted allocation would leave this total short.
        ASSERT_EQ(static_cast<uint32_t>(kThreads * kEach), QMWin32OpenBlocks(kind));
        const uint32_t other = kind == QMWIN32_PROCESS_HEAP ? QMWIN32_LOCAL_HEAP : QMWIN32_PROCESS_HEAP;
        EXPECT_EQ(0u, QMWin32OpenBlocks(other));

        // Two threads give back each list at once.
        std::vector<std::atomic<int>> freed(kThreads);
        for (int t = 0; t < 2 * kThreads; ++t)
            threads.emplace_back([&taken, &freed, t, kind, other] {
                // Threads t and t + 8 get the same list: 0 and 8 both work through list 1, so they
                // compete for each block.
                const std::vector<void *> &list = taken[(t + 1) % kThreads];
                int mine = 0;
                for (void *block : list) {
                    if (!block) continue;
                    if (t % 2 == 0 && Give(other, block)) ++mine; // never the other heap's
                    if (Give(kind, block)) ++mine;
                }
                // Atomic because the two threads sharing a list add to the same element.
                freed[(t + 1) % kThreads] += mine;
            });
        for (auto &thread : threads) thread.join();
        // 20000 and not 40000: of the two attempts on each block exactly one may succeed, and a
        // free by the other heap would raise the sum.
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kEach, freed[t].load()) << t;
        EXPECT_EQ(0u, QMWin32OpenBlocks(kind));
    }
}

TEST_F(Heaps, OnlyTheProcessHeapServes)
{
    HANDLE other = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12340000u));
    EXPECT_EQ(nullptr, HeapAlloc(other, 0, 8));
    EXPECT_EQ(nullptr, HeapAlloc(nullptr, 0, 8));
    void *block = HeapAlloc(GetProcessHeap(), 0, 8);
    // A wrong handle must not free the block, or the proper free after it would fail.
    EXPECT_FALSE(HeapFree(other, 0, block));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
}

TEST(LastError, IsKeptPerThread)
{
    SetLastError(1234);
    DWORD seen_in_thread = 0;
    std::thread other([&] {
        seen_in_thread = GetLastError();
        SetLastError(87);
    });
    other.join();
    // The new thread starts at 0 and does not see 1234, and its own 87 does not reach this thread.
    EXPECT_EQ(0u, seen_in_thread);
    EXPECT_EQ(1234u, GetLastError());
    SetLastError(0);
}

} // namespace
