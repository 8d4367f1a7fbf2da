// A host callback for the allocation tests: it reads the allocation counts
// at the first frame and at the `lastFrame`-th, on the capture thread, so
// that the window between them is the frames' alone. The first frame also
// makes the capture thread the one watched (counting_allocator.h). Where
// the allocator is not counted (a program without the counting allocator,
// which defines DUNVARRE_COUNTING_ALLOCATOR), it counts frames alone.
#pragma once

#include "dunvarre.h"
#ifdef DUNVARRE_COUNTING_ALLOCATOR
#  include "counting_allocator.h"
#endif

#include <atomic>
#include <cstdint>
#include <thread>

namespace allocationWindow {

inline std::atomic<std::uint64_t> framesSeen{0};
inline std::atomic<std::uint64_t> lastFrame{0};
inline std::atomic<std::uint64_t> everywhereAtFirstFrame{0};
inline std::atomic<std::uint64_t> everywhereAtLastFrame{0};
inline std::atomic<std::uint64_t> onCaptureThreadAtLastFrame{0};

inline void DUNVARRE_CALL callback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    [[maybe_unused]] const std::uint64_t frame =
        framesSeen.fetch_add(1, std::memory_order_relaxed) + 1;
#ifdef DUNVARRE_COUNTING_ALLOCATOR
    if (frame == 1) {
        countingAllocator::watchThisThread();
        everywhereAtFirstFrame = countingAllocator::total();
    } else if (frame == lastFrame.load(std::memory_order_relaxed)) {
        onCaptureThreadAtLastFrame = countingAllocator::onWatchedThread();
        everywhereAtLastFrame = countingAllocator::total();
    }
#endif
}

// A new window, closed by the `frames`-th frame from now.
inline void open(std::uint64_t frames)
{
    framesSeen = 0;
    lastFrame = frames;
}

// Until the window's last frame has passed. Spinning, since a wait that
// sleeps could allocate inside the window.
inline void waitUntilClosed()
{
    while (framesSeen.load() < lastFrame.load())
        std::this_thread::yield();
}

// Allocations on every thread of the process between the window's first
// and last frame.
inline std::uint64_t everywhere()
{
    return everywhereAtLastFrame - everywhereAtFirstFrame;
}

} // namespace allocationWindow
