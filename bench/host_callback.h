// The host's frame callback for every benchmark: as little work as a real
// callback can do (count the frame, keep the data pointer observable). It
// is compiled apart from the benchmarks and never inlined, so that every path
// measured ends in the same real call.
#pragma once

#include "dunvarre.h"

#include <atomic>
#include <cstdint>

namespace bench {

// Frames the host callback has seen. One writer (the delivering thread), so
// the count is a plain load and store, no locked instruction per frame.
extern std::atomic<std::uint64_t> hostFrames;

extern "C" void DUNVARRE_CALL hostCallback(char *data, int32_t length, int32_t width,
                                           int32_t height, int32_t bits);

} // namespace bench
