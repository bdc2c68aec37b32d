// The calling thread's slot among kThreadSlots (the stand-ins' shard of a
// handle table, line of a counter). A thread takes the slot
// that the fewest threads hold the first time it asks, and gives it back
// when it ends, so that threads alive at the same time hold different ones
// while there are no more of them than slots: threads dealt slots in turn
// would meet in one as soon as threads come and go (a pool, a benchmark's
// runs), and slots by processor meet whenever a thread moves to another.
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

struct HeldThreadSlot {
    size_t slot = 0;
    HeldThreadSlot()
    {
        uint32_t fewest = UINT32_MAX;
        for (size_t i = 0; i < kThreadSlots; ++i) {
            const uint32_t users = g_thread_slot_users[i].threads.load(std::memory_order_relaxed);
            if (users < fewest) {
                fewest = users;
                slot = i;
            }
        }
        g_thread_slot_users[slot].threads.fetch_add(1, std::memory_order_relaxed);
    }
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
