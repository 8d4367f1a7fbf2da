// Lean host callbacks for load tests: each Counter<Tag> is a distinct
// function with a count of its own, and no lock, so that a million frames
// pass quickly. Frames handed over on a "delivering" thread (one that called
// the service's deliverFrame itself) are told apart from the capture thread's
// and are counted per frame, so that the thread can check that its frame
// reached at most one callback.
#pragma once

#include "dunvarre.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>

namespace countingCallback {

// Set on threads that deliver frames through ServiceControl::deliverFrame.
inline thread_local bool onDeliveringThread = false;
// Callback calls during the current deliverFrame of this thread.
inline thread_local int callsThisFrame = 0;

inline std::atomic<std::uint64_t> captureThreadCalls{0};
inline std::atomic<std::uint64_t> deliveringThreadCalls{0};

inline constexpr std::size_t counters = 3;
// Counter<Tag>'s count is counts[Tag].
inline std::array<std::atomic<std::uint64_t>, counters> counts{};

template <std::size_t Tag>
struct Counter {
    static_assert(Tag < counters);

    static void DUNVARRE_CALL callback(char *, std::int32_t, std::int32_t, std::int32_t,
                                       std::int32_t)
    {
        counts[Tag].fetch_add(1, std::memory_order_relaxed);
        if (onDeliveringThread) {
            ++callsThisFrame;
            deliveringThreadCalls.fetch_add(1, std::memory_order_relaxed);
        } else {
            captureThreadCalls.fetch_add(1, std::memory_order_relaxed);
        }
    }
};

inline void clear()
{
    captureThreadCalls = 0;
    deliveringThreadCalls = 0;
    for (std::atomic<std::uint64_t> &count : counts)
        count = 0;
}

inline std::uint64_t callbackTotal()
{
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

} // namespace countingCallback
