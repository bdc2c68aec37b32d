// Thread slots: threads that choose at the same moment each get a slot of
// their own while there are enough, and spread evenly when there are not.
// Every thread is held between reading the counts and claiming until all
// of them have read, so that all of them read the same counts every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "qmcommon/thread_slots.h"

namespace {

std::atomic<int> g_read{0};
int g_choosing = 0;
thread_local bool t_held_once = false;

// Holds the thread until every choosing thread has read the counts (its
// first reading only: a thread that lost the claim reads again at once).
void HoldUntilAllHaveRead(size_t)
{
    if (t_held_once) return;
    t_held_once = true;
    g_read.fetch_add(1);
    while (g_read.load() < g_choosing) std::this_thread::yield();
}

TEST(ThreadSlots, ThreadsChoosingTogetherSpreadOverTheSlots)
{
    const struct {
        int threads;
        size_t slots;
    } cases[] = {{16, qmcommon::kThreadSlots}, {64, qmcommon::kThreadSlots}, {10, 4}, {2, 1}};
    for (const auto &one : cases) {
        SCOPED_TRACE(std::to_string(one.threads) + " threads, " + std::to_string(one.slots) + " slots");
        std::vector<qmcommon::ThreadSlotUsers> users(one.slots);
        std::vector<size_t> taken(static_cast<size_t>(one.threads));
        g_read = 0;
        g_choosing = one.threads;
        std::vector<std::thread> threads;
        for (int t = 0; t < one.threads; ++t)
            threads.emplace_back([&, t] {
                taken[static_cast<size_t>(t)] =
                    qmcommon::ClaimFewestHeldSlot(users.data(), users.size(), HoldUntilAllHaveRead);
            });
        for (std::thread &thread : threads) thread.join();

        std::vector<uint32_t> held;
        for (const qmcommon::ThreadSlotUsers &slot : users) held.push_back(slot.threads.load());
        const auto [fewest, most] = std::minmax_element(held.begin(), held.end());
        EXPECT_LE(*most - *fewest, 1u) << "a slot was taken by more threads than another";
        uint32_t total = 0;
        for (uint32_t count : held) total += count;
        EXPECT_EQ(static_cast<uint32_t>(one.threads), total);
        if (static_cast<size_t>(one.threads) <= one.slots) {
            EXPECT_EQ(static_cast<size_t>(one.threads), std::set<size_t>(taken.begin(), taken.end()).size());
        }
    }
}

#if !defined(_WIN32)
// The process's own slots: threads alive together hold different ones,
// and a thread that ends gives its slot back. Not on Windows, whose build
// deals slots in turn: a thread-local object with a destructor, which the
// held slot is, can hang or break a thread's exit there.
TEST(ThreadSlots, LiveThreadsHoldTheirOwnAndGiveThemBack)
{
    for (int round = 0; round < 2; ++round) {
        constexpr int kThreads = 8;
        std::vector<size_t> slots(kThreads);
        std::atomic<int> arrived{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                slots[static_cast<size_t>(t)] = qmcommon::ThreadSlot();
                arrived.fetch_add(1);
                while (arrived.load() < kThreads) std::this_thread::yield(); // alive until all have one
            });
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(size_t{kThreads}, std::set<size_t>(slots.begin(), slots.end()).size());
        uint32_t held = 0;
        for (const qmcommon::ThreadSlotUsers &slot : qmcommon::g_thread_slot_users) held += slot.threads.load();
        EXPECT_EQ(0u, held) << "an ended thread kept its slot";
    }
}
#endif

} // namespace
