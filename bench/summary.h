// The figures printed after all benchmarks have run: ratios between two
// benchmarks measured in the same run, and per-frame figures of the end-to-end
// benchmarks. Any benchmark file registers what it wants summarised.
#pragma once

#include <string>

namespace bench {

// Prints "<numerator> / <denominator>" from the median times per frame (or
// the single run's without repetitions) of two benchmarks of the run: the
// real time of one iteration, or for a benchmark with a "frames" rate, one
// second over that rate.
bool registerRatio(std::string numerator, std::string denominator);

// Prints frames per second and ns per frame for a benchmark whose counter
// "frames" is a rate (benchmark::Counter::kIsRate).
bool registerFrameRate(std::string benchmark);

} // namespace bench
