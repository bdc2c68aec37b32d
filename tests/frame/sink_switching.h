// A sink switched back and forth between two counting callbacks on one
// thread while other threads emit: each item must reach a whole sink, its
// callback with its own user word, and none may be lost. For the trace
// sink and the event sink alike.
#ifndef SINK_SWITCHING_H
#define SINK_SWITCHING_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

struct CountingSink {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> wrong_user{0};
};

// A callback that counts into `sink` and checks that its user word is it.
template <typename Item, CountingSink *sink>
void CountInto(Item, void *user)
{
    sink->calls++;
    if (user != sink) sink->wrong_user++;
}

// use_sink(true) switches to the first counting sink, use_sink(false) to
// the second; emit(i) makes one item on the calling thread.
template <typename UseSink, typename Emit>
void ExpectSwitchesLoseNothing(UseSink use_sink, Emit emit, CountingSink &first, CountingSink &second)
{
    constexpr int kThreads = 4;
    constexpr int kItemsEach = 2000;
    use_sink(true);
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        bool use_first = false;
        while (!done) {
            use_sink(use_first);
            use_first = !use_first;
        }
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t)
        emitters.emplace_back([&] {
            for (int i = 0; i < kItemsEach; ++i) emit(static_cast<uint32_t>(i));
        });
    for (std::thread &emitter : emitters) emitter.join();
    done = true;
    switcher.join();
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kItemsEach), first.calls + second.calls);
    EXPECT_EQ(0u, first.wrong_user.load());
    EXPECT_EQ(0u, second.wrong_user.load());
}

#endif
