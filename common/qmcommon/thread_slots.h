// The calling thread's slot among kThreadSlots (the stand-ins' shard of a
// handle table, line of a counter). A thread takes the slot
// that the fewest threads hold the first time it asks, and gives it back
// when it ends, so that threads alive at the same time hold different ones
// while there are no more of them than slots: threads dealt slots in turn
// would meet in one as soon as threads come and go (a pool, a benchmark's
// runs), and slots by processor meet whenever a thread moves to another.
// The slot is claimed with a compare-and-swap of the count that was read
// as the fewest: threads that start together (a pool released at once)
// all read the same counts, and only one of them gets each slot; the
// others read again.
#ifndef QMCOMMON_THREAD_SLOTS_H
#define QMCOMMON_THREAD_SLOTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qmcommon {

constexpr size_t kThreadSlots = 64;

struct alignas(64) ThreadSlotUsers {
    std::atomic<uint32_t> threads{0};
};
inline ThreadSlotUsers g_thread_slot_users[kThreadSlots];

// Claims the slot of `users` (count `slots`) that the fewest threads hold.
// `between` (null but in tests) runs after the counts are read and before
// the claim, with the slot chosen, so that a test can hold threads there.
// When the claim succeeds no other slot was held by fewer threads (counts
// only grow while no thread ends), so threads claiming together spread
// evenly: at most one more on any slot than on any other.
inline size_t ClaimFewestHeldSlot(ThreadSlotUsers *users, size_t slots, void (*between)(size_t chosen) = nullptr)
{
    for (;;) {
        size_t chosen = 0;
        uint32_t fewest = UINT32_MAX;
        for (size_t i = 0; i < slots; ++i) {
            const uint32_t held = users[i].threads.load(std::memory_order_relaxed);
            if (held < fewest) {
                fewest = held;
                chosen = i;
            }
        }
        if (between) between(chosen);
        if (users[chosen].threads.compare_exchange_strong(fewest, fewest + 1, std::memory_order_relaxed))
            return chosen;
    }
}

struct HeldThreadSlot {
    size_t slot;
    HeldThreadSlot() : slot(ClaimFewestHeldSlot(g_thread_slot_users, kThreadSlots)) {}
    ~HeldThreadSlot() { g_thread_slot_users[slot].threads.fetch_sub(1, std::memory_order_relaxed); }
    HeldThreadSlot(const HeldThreadSlot &) = delete;
    HeldThreadSlot &operator=(const HeldThreadSlot &) = delete;
};

inline size_t ThreadSlot()
{
    thread_local const HeldThreadSlot held;
    return held.slot;
}

} // namespace qmcommon

#endif
