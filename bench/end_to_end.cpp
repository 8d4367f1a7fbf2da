#include "end_to_end.h"

#include "host_callback.h"
#include "summary.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// The floor of a frame: a plain memcpy of a 24-bit frame of the size, into
// a buffer of its own, one per iteration ("frames", a rate).
void BM_Memcpy(benchmark::State &state)
{
    const auto length = static_cast<std::size_t>(state.range(0) * state.range(1) * 3);
    std::vector<char> from(length, 1), to(length);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), length);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy)->Apply(endToEndSizes);

// The stand-in as the emulator, from its settings alone (either stand-in):
// the frame counter, which paints its changed digits into every frame,
// unpaced into the host's callback doing nothing.
void BM_EmulatorCounter(benchmark::State &state)
{
    const std::string settings =
        "pattern=counter,rate=unpaced,bits=24,width=" + std::to_string(state.range(0)) +
        ",height=" + std::to_string(state.range(1));
    setenv("OSKELIN_EMULATOR", settings.c_str(), 1);
    captureEachIteration(state);
    unsetenv("OSKELIN_EMULATOR");
}
BENCHMARK(BM_EmulatorCounter)->Apply(endToEndSizes);

// Per size: each stand-in's unpaced end-to-end rate (BM_EndToEnd, its
// default bars) and the counter's, against the memcpy loop's, as ratios of
// time per frame: below 1, the emulator delivers faster than a host could
// copy each frame once.
const bool summarised = [] {
    const std::vector<std::string> memcpyRuns = endToEndRuns("BM_Memcpy");
    const std::vector<std::string> endToEnd = endToEndRuns("BM_EndToEnd");
    const std::vector<std::string> counter = endToEndRuns("BM_EmulatorCounter");
    for (std::size_t i = 0; i < memcpyRuns.size(); ++i) {
        registerFrameRate(memcpyRuns[i]);
        registerFrameRate(counter[i]);
        registerRatio(endToEnd[i], memcpyRuns[i]);
        registerRatio(counter[i], memcpyRuns[i]);
    }
    return true;
}();

} // namespace

} // namespace bench
