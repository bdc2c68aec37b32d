/*
 * A callback and its user word, switched together under a sequence
 * number: odd while a switch is under way. Readers retry instead of
 * waiting on a lock; switches (rare) wait for each other. The diagnostic
 * variant's trace sink and event sink are each one of these.
 */
#ifndef QMUTIL_SINK_SLOT_H
#define QMUTIL_SINK_SLOT_H

#include <stdint.h>

#include <atomic>

template <typename Callback>
class QMSinkSlot {
public:
    // The callback and user word of one switch, never a mix of two.
    void Current(Callback *sink, void **user) const
    {
        for (;;) {
            uint32_t before = sequence_.load(std::memory_order_acquire);
            if ((before & 1u) != 0) continue;
            *sink = sink_.load(std::memory_order_relaxed);
            *user = user_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) return;
        }
    }

    void Switch(Callback sink, void *user)
    {
        uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        for (;;) {
            if ((sequence & 1u) == 0 &&
                sequence_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acq_rel,
                                                std::memory_order_relaxed))
                break;
            sequence = sequence_.load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_release);
        sink_.store(sink, std::memory_order_relaxed);
        user_.store(user, std::memory_order_relaxed);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<Callback> sink_{nullptr};
    std::atomic<void *> user_{nullptr};
};

#endif
