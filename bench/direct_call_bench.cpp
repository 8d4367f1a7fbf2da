// BM_DirectCall: the floor of the frame path. The stand-in service calls the
// host's callback itself (one atomic load, one indirect call), no library in
// between. Every other per-frame benchmark is read against it.
#include "host_callback.h"
#include "standin_service.h"

#include <benchmark/benchmark.h>

namespace {

void BM_DirectCall(benchmark::State &state)
{
    standinSetTarget(bench::hostCallback);
    static char pixels[16];
    char *data = pixels;
    std::int32_t length = 16, width = 4, height = 1, bits = 32;
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(standinDeliver(data, length, width, height, bits));
    }
    standinSetTarget(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall);

} // namespace
