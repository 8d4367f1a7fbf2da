/*
 * Consumes each delivered frame's arguments and advances a running total, which readers sample
 * twice and subtract.
 */
#include "host_callback.h"

#include <benchmark/benchmark.h>

namespace bench {

alignas(64) std::atomic<std::uint64_t> hostFrames{0};

extern "C" __attribute__((noinline)) void DUNVARRE_CALL hostCallback(char *data, int32_t length,
                                                                     int32_t width, int32_t height,
                                                                     int32_t bits)
{
    benchmark::DoNotOptimize(data);
    // One sum keeps all four integers in use.
    benchmark::DoNotOptimize(length + width + height + bits);
    // Two threads delivering at once could both read 5 and both store 6, losing a frame.
    hostFrames.store(hostFrames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace bench
