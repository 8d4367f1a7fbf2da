// The host's frame callback for every benchmark: as little work as a real
// callback can do (count the frame, keep the data pointer observable). It
// is compiled apart from the benchmarks and never inlined, so that every path
// measured ends in the same real call.
#pragma once

#include "dunvarre.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace bench {

// Frames the host callback has seen. One writer (the delivering thread), so
// the count is a plain load and store, no locked instruction per frame.
extern std::atomic<std::uint64_t> hostFrames;

extern "C" void DUNVARRE_CALL hostCallback(char *data, int32_t length, int32_t width,
                                           int32_t height, int32_t bits);

// One frame per iteration through `deliver` (a service's delivery call that
// returns whether it delivered), with values the compiler cannot foresee.
template <typename Deliver>
void deliverEachIteration(benchmark::State &state, Deliver deliver)
{
    static char pixels[16];
    char *data = pixels;
    std::int32_t length = 16, width = 4, height = 1, bits = 32;
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(deliver(data, length, width, height, bits));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace bench
