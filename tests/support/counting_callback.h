// Lean host callbacks for load tests: each Counter<Tag> is a distinct
// function with counts of its own, and no lock, so that a million frames
// pass quickly. Frames handed over on a "delivering" thread (one that called
// the service's deliverFrame itself) are told apart from the capture thread's
// and are counted per frame, so that the thread can check that its frame
// reached at most one callback.
#pragma once

#include "dunvarre.h"

#include <atomic>
#include <cstdint>

namespace counting {

// Set on threads that deliver frames through ServiceControl::deliverFrame.
inline thread_local bool onDeliveringThread = false;
// Callback calls during the current deliverFrame of this thread.
inline thread_local int callsThisFrame = 0;

inline std::atomic<std::uint64_t> captureThreadCalls{0};
inline std::atomic<std::uint64_t> deliveringThreadCalls{0};

template <int Tag>
struct Counter {
    static void DUNVARRE_CALL callback(char *, std::int32_t, std::int32_t, std::int32_t,
                                       std::int32_t)
    {
        count.fetch_add(1, std::memory_order_relaxed);
        if (onDeliveringThread) {
            ++callsThisFrame;
            deliveringThreadCalls.fetch_add(1, std::memory_order_relaxed);
        } else {
            captureThreadCalls.fetch_add(1, std::memory_order_relaxed);
        }
    }

    static inline std::atomic<std::uint64_t> count{0};
};

inline void clear()
{
    captureThreadCalls = 0;
    deliveringThreadCalls = 0;
    Counter<0>::count = 0;
    Counter<1>::count = 0;
    Counter<2>::count = 0;
}

inline std::uint64_t callbackTotal()
{
    return Counter<0>::count + Counter<1>::count + Counter<2>::count;
}

} // namespace counting
