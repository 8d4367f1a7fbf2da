// The frame path through the native capture service:
// - BM_Relay: the real path, the service calling the address init()
//   registered, through the relay to the host's callback.
// - BM_EndToEnd/W/H: the service's capture thread, unpaced, through the
//   library to the host, for frame sizes from 320x240 to 3840x2160.
#include "host_callback.h"
#include "summary.h"

#include <vantel/oskelin_control.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

namespace control = vantel::control;

void BM_Relay(benchmark::State &state)
{
    control::reset();
    setFrameArrivedCallback(bench::hostCallback);
    if (init() != 1) {
        state.SkipWithError("init() failed");
        return;
    }
    bench::deliverEachIteration(state, control::deliverFrame);
    setFrameArrivedCallback(nullptr);
    control::reset();
}
BENCHMARK(BM_Relay);

// Each iteration lets the capture thread run for a fixed slice of time and
// counts the frames the host received in it; "frames" is their rate.
void BM_EndToEnd(benchmark::State &state)
{
    control::reset();
    control::setFrameFormat({static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)), 24});
    control::setFrameRate(0); // unpaced: one frame straight after the other
    setFrameArrivedCallback(bench::hostCallback);
    if (init() != 1) {
        state.SkipWithError("init() failed");
        return;
    }
    startCapture();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const std::uint64_t before = bench::hostFrames.load(std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frames += bench::hostFrames.load(std::memory_order_relaxed) - before;
    }
    stopCapture();
    setFrameArrivedCallback(nullptr);
    control::reset();
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"width", "height"})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

const bool summarised = [] {
    bench::registerRatio("BM_Relay", "BM_DirectCall");
    for (const char *size : {"320/height:240", "640/height:480", "1280/height:720",
                             "1920/height:1080", "3840/height:2160"})
        bench::registerFrameRate(std::string("BM_EndToEnd/width:") + size + "/real_time");
    return true;
}();

} // namespace
