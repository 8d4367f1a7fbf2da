// The frame path through the managed capture service, hosted by Mono, read
// against the floor of Mono's own managed->native call:
// - BM_ManagedDirectCall: the floor. A managed loop calls the host's callback
//   through a delegate made by Marshal.GetDelegateForFunctionPointer
//   (cdecl), shaped as the service's delivery, no library in between.
// - BM_ManagedRelay: the real path, from a managed loop of the same shape:
//   the service's delivery calls its delegate over the relay's address,
//   the relay jumps on to the host's callback.
// - BM_EndToEnd/W/H: the service's capture thread, unpaced, through the
//   library to the host, for frame sizes from 320x240 to 3840x2160.
// The loops are in mono/ManagedLoops.cs; one managed call runs many frames, so
// the call into managed code is spread over them.
#include "end_to_end.h"
#include "host_callback.h"
#include "summary.h"

#include "support/mono_client.h"

#include <vantel/oskelin_control.h>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

namespace mono = dunvarre::mono;

class ManagedBench : public managed::MonoClient {
public:
    mono::Method *loop(const char *name, int parameterCount)
    {
        return method(loopsClass, name, parameterCount);
    }

    mono::Class *loopsClass = classIn(BENCH_LOOPS_ASSEMBLY, "DunvarreBench", "ManagedLoops");

    mono::Method *setTarget = loop("setTarget", 1);
    mono::Method *callDirectly = loop("callDirectly", 6);
    mono::Method *deliverThroughService = loop("deliverThroughService", 6);
};

ManagedBench &managedBench()
{
    static ManagedBench *const instance = new ManagedBench; // never torn down, like the runtime
    return *instance;
}

// Runs the managed `loop` (frames, data, length, width, height, bits) for
// batches of frames; one benchmark iteration is one frame.
void deliverInManagedLoop(benchmark::State &state, mono::Method *loop)
{
    constexpr std::int32_t framesPerCall = 10000;
    static char pixels[16];
    void *data = pixels;
    std::int32_t frames = framesPerCall, length = 16, width = 4, height = 1, bits = 32;
    void *arguments[] = {&frames, &data, &length, &width, &height, &bits};
    while (state.KeepRunningBatch(framesPerCall)) {
        if (managedBench().unbox<std::int32_t>(managedBench().invoke(loop, arguments)) != frames) {
            state.SkipWithError("a frame was not delivered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ManagedDirectCall(benchmark::State &state)
{
    void *callback = reinterpret_cast<void *>(&bench::hostCallback);
    void *none = nullptr;
    void *target[] = {&callback};
    void *noTarget[] = {&none};
    managedBench().invoke(managedBench().setTarget, target);
    deliverInManagedLoop(state, managedBench().callDirectly);
    managedBench().invoke(managedBench().setTarget, noTarget);
}
BENCHMARK(BM_ManagedDirectCall);

void BM_ManagedRelay(benchmark::State &state)
{
    vantel::control::reset();
    setFrameArrivedCallback(bench::hostCallback);
    if (init() != 1) {
        state.SkipWithError("init() failed");
        return;
    }
    deliverInManagedLoop(state, managedBench().deliverThroughService);
    setFrameArrivedCallback(nullptr);
    vantel::control::reset();
}
BENCHMARK(BM_ManagedRelay);

void BM_EndToEnd(benchmark::State &state)
{
    auto width = static_cast<std::int32_t>(state.range(0));
    auto height = static_cast<std::int32_t>(state.range(1));
    vantel::control::reset();
    vantel::control::setFrameFormat({width, height, 24});
    vantel::control::setFrameRate(0); // one frame straight after the other
    bench::captureEachIteration(state);
    vantel::control::reset();
}
BENCHMARK(BM_EndToEnd)->Apply(bench::endToEndSizes);

const bool summarised = [] {
    bench::registerRatio("BM_ManagedRelay", "BM_ManagedDirectCall");
    for (const std::string &run : bench::endToEndRuns("BM_EndToEnd")) {
        bench::registerRatio(run, "BM_ManagedDirectCall");
        bench::registerFrameRate(run);
    }
    return true;
}();

} // namespace
