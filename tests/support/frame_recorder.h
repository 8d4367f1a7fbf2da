// Host callbacks for the tests. A FrameArrivedCallback carries no user data,
// so each recorder is a distinct function with storage of its own: Recorder<0>,
// Recorder<1>, ... are independent callbacks.
#pragma once

#include "dunvarre.h"
#include "eventually.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct Frame {
    char *data;
    std::int32_t length, width, height, bits;
    bool operator==(const Frame &) const = default;
};

template <int Tag>
struct Recorder {
    static constexpr std::size_t kept = 64; // the first frames, for exact checks

    static void DUNVARRE_CALL callback(char *data, std::int32_t length, std::int32_t width,
                                       std::int32_t height, std::int32_t bits)
    {
        const std::lock_guard lock(mutex);
        if (frames.size() < kept)
            frames.push_back({data, length, width, height, bits});
        if (frames.size() == 1)
            firstThread = std::this_thread::get_id();
        count.fetch_add(1, std::memory_order_relaxed);
    }

    static void clear()
    {
        const std::lock_guard lock(mutex);
        frames.clear();
        firstThread = {};
        count = 0;
    }

    static std::vector<Frame> recorded()
    {
        const std::lock_guard lock(mutex);
        return frames;
    }

    static std::thread::id thread()
    {
        const std::lock_guard lock(mutex);
        return firstThread;
    }

    // Waits until at least `n` frames have arrived; false after `timeout`.
    static bool waitFor(std::uint64_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return eventually([n] { return count.load() >= n; }, timeout);
    }

    static inline std::mutex mutex;
    static inline std::vector<Frame> frames;
    static inline std::thread::id firstThread;
    static inline std::atomic<std::uint64_t> count{0};
};

using RecorderA = Recorder<0>;
using RecorderB = Recorder<1>;
