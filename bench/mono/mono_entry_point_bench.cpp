// The cost of one call of each entry point through the managed binding, with
// the service in a state in which the operation itself does next to nothing:
// init() (the service keeps the relay's address), startCapture() while
// capturing, stopCapture() and shutdown() while stopped. What is left is the
// binding's way into managed code and back, plus the service's bookkeeping.
//
// Each benchmark runs against the library this build links (".../build") and,
// when DUNVARRE_BENCH_BASELINE names another build of the library (a copy put
// beside this one, so that it finds the same assemblies), against that one
// too (".../baseline"), in the same process and runtime, with the ratio of the
// two in the summary. Run with repetitions and random interleaving, so that
// the machine's drift falls on both alike:
//
//   DUNVARRE_BENCH_BASELINE=<libDunvarre copy> dunvarre-bench
//       --benchmark_filter=EntryPoint --benchmark_repetitions=15
//       --benchmark_enable_random_interleaving=true
#include "host_callback.h"
#include "summary.h"

#include <vantel/oskelin_control.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The five exports of one copy of the library.
struct Library {
    DunvarreSetFrameArrivedCallbackFunction setCallback;
    DunvarreInitFunction init;
    DunvarreStartCaptureFunction start;
    DunvarreStopCaptureFunction stop;
    DunvarreShutdownFunction shutdown;
};

Library linkedLibrary()
{
    return {&setFrameArrivedCallback, &init, &startCapture, &stopCapture, &shutdown};
}

template <typename Function>
bool lookUp(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// The copy of the library DUNVARRE_BENCH_BASELINE names, loaded beside the
// linked one; false when none is named or it cannot be loaded.
bool baselineLibrary(Library &library)
{
    const char *path = std::getenv("DUNVARRE_BENCH_BASELINE");
    void *handle =
        path != nullptr && path[0] != '\0' ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return handle != nullptr && lookUp(handle, "setFrameArrivedCallback", library.setCallback) &&
           lookUp(handle, "init", library.init) && lookUp(handle, "startCapture", library.start) &&
           lookUp(handle, "stopCapture", library.stop) &&
           lookUp(handle, "shutdown", library.shutdown);
}

// The service reset and capturing, yet nearly silent.
void toQuietService()
{
    vantel::control::reset();
    vantel::control::setFrameRate(1);
}

enum class EntryPoint { init, startCapture, stopCapture, shutdown };

void BM_EntryPoint(benchmark::State &state, Library library, EntryPoint entryPoint)
{
    toQuietService();
    library.setCallback(bench::hostCallback);
    if (library.init() != 1) {
        state.SkipWithError("init() failed");
        return;
    }
    if (entryPoint == EntryPoint::startCapture)
        library.start();
    for (auto _ : state) {
        switch (entryPoint) {
        case EntryPoint::init: benchmark::DoNotOptimize(library.init()); break;
        case EntryPoint::startCapture: library.start(); break;
        case EntryPoint::stopCapture: library.stop(); break;
        case EntryPoint::shutdown: library.shutdown(); break;
        }
    }
    library.shutdown();
    library.setCallback(nullptr);
    state.SetItemsProcessed(state.iterations());
}

const bool registered = [] {
    const std::pair<const char *, EntryPoint> entryPoints[] = {
        {"init", EntryPoint::init},
        {"startCapture", EntryPoint::startCapture},
        {"stopCapture", EntryPoint::stopCapture},
        {"shutdown", EntryPoint::shutdown},
    };
    Library baseline{};
    const bool withBaseline = baselineLibrary(baseline);
    for (const auto &[name, entryPoint] : entryPoints) {
        const std::string built = std::string("BM_EntryPoint/") + name + "/build";
        benchmark::RegisterBenchmark(built.c_str(), BM_EntryPoint, linkedLibrary(), entryPoint);
        if (withBaseline) {
            const std::string other = std::string("BM_EntryPoint/") + name + "/baseline";
            benchmark::RegisterBenchmark(other.c_str(), BM_EntryPoint, baseline, entryPoint);
            bench::registerRatio(built, other);
        }
    }
    return true;
}();

} // namespace
