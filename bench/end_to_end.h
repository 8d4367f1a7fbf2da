// The end-to-end benchmark's common part, whichever service delivers: the
// service's own capture thread, unpaced, through the library to the host.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The frame sizes measured, as the benchmark's width and height arguments.
void endToEndSizes(benchmark::internal::Benchmark *benchmark);

// The full names of `benchmark`'s runs, one per size.
std::vector<std::string> endToEndRuns(const std::string &benchmark);

// With the service already set to deliver frames of state.range(0) x
// state.range(1) unpaced: registers the host's callback, init(), starts
// capture and lets the capture thread run for a slice of time per
// iteration, counting the frames the host received ("frames", a rate);
// stops and empties the slot at the end.
void captureEachIteration(benchmark::State &state);

} // namespace bench
