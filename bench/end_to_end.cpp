#include "end_to_end.h"

#include "host_callback.h"
#include "summary.h"

#include <chrono>
#include <thread>

namespace bench {

namespace {
constexpr std::int64_t sizes[][2] = {
    {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
}

void endToEndSizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"width", "height"});
    for (const auto &size : sizes)
        benchmark->Args({size[0], size[1]});
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::vector<std::string> endToEndRuns(const std::string &benchmark)
{
    std::vector<std::string> runs;
    for (const auto &size : sizes)
        runs.push_back(benchmark + "/width:" + std::to_string(size[0]) +
                       "/height:" + std::to_string(size[1]) + "/real_time");
    return runs;
}

void captureEachIteration(benchmark::State &state)
{
    setFrameArrivedCallback(hostCallback);
    if (init() != 1) {
        state.SkipWithError("init() failed");
        return;
    }
    startCapture();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const std::uint64_t before = hostFrames.load(std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frames += hostFrames.load(std::memory_order_relaxed) - before;
    }
    stopCapture();
    setFrameArrivedCallback(nullptr);
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

} // namespace bench
