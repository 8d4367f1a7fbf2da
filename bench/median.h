// The median of a run's samples, for the benchmarks that report their own
// figures (outside Google Benchmark): the machine is shared and drifts, so
// each figure is the median over the rounds of one run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
