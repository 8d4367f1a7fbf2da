// The frame path through the native capture service:
// - BM_Relay: the real path, the service calling the address init()
//   registered, through the relay to the host's callback.
// - BM_EndToEnd/W/H: the service's capture thread, unpaced, through the
//   library to the host, for frame sizes from 320x240 to 3840x2160.
#include "end_to_end.h"
#include "host_callback.h"
#include "summary.h"

#include <vantel/oskelin_control.h>

#include <benchmark/benchmark.h>

#include <cstdint>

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

void BM_EndToEnd(benchmark::State &state)
{
    control::reset();
    control::setFrameFormat(
        {static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)), 24});
    control::setFrameRate(0); // unpaced: one frame straight after the other
    bench::captureEachIteration(state);
    control::reset();
}
BENCHMARK(BM_EndToEnd)->Apply(bench::endToEndSizes);

const bool summarised = [] {
    bench::registerRatio("BM_Relay", "BM_DirectCall");
    for (const std::string &run : bench::endToEndRuns("BM_EndToEnd"))
        bench::registerFrameRate(run);
    return true;
}();

} // namespace
