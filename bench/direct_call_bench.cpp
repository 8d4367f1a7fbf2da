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
    bench::deliverEachIteration(state, standinDeliver);
    standinSetTarget(nullptr);
}
BENCHMARK(BM_DirectCall);

} // namespace
