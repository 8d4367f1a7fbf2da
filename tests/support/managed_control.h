// The tests' reach into the managed runtime that Dunvarre started (or
// joined) in the test process, with either managed binding: a few of the
// runtime's own calls and the service's own registration, through the
// table that the test-only control bridge (support/ControlBridge.cs,
// DunvarreControlBridge.dll beside the library) fills when its Bind runs in
// that runtime, as the library runs its own bridge: through Mono's embedding
// functions (mono_service_control.cpp) or the .NET Framework 4 hosting API
// (clr_service_control.cpp).
#pragma once

#include "dunvarre.h"

#include <cstdint>

namespace managed {

extern "C" {
using Action = std::int32_t(DUNVARRE_CALL *)();
using Count = std::int32_t(DUNVARRE_CALL *)(std::int64_t *value);
}

// Every entry answers 1 when done, -1 for a managed exception. In the
// bridge's order; `size` lets the bridge refuse a table of another layout.
struct ControlTable {
    std::int32_t size = sizeof(ControlTable);
    // Collections of the youngest generation so far (GC.CollectionCount(0)).
    Count youngCollections = nullptr;
    Action collectGarbage = nullptr;
    // The service's own setProcessFrameCallback, bypassing the library.
    std::int32_t(DUNVARRE_CALL *registerWithService)(std::intptr_t address) = nullptr;
    // A managed call that does nothing: the cost of the way in alone.
    Action nothing = nullptr;
    // A managed call that allocates a small array on the calling thread.
    Action allocate = nullptr;
};

// The table, bound on the first call: Dunvarre is made to find or start the
// runtime (a harmless entry point call), then the control bridge runs in it.
// Throws std::runtime_error when that cannot be done.
const ControlTable &control();

// Runs the control bridge's Bind in the runtime Dunvarre started, with the
// table's address as decimal text; throws std::runtime_error when it does
// not bind. One for each runtime.
void bindControlBridge(ControlTable &table);

// Throws std::runtime_error for a status other than 1.
void check(std::int32_t status, const char *what);

// The value a Count entry reads, checked as above.
std::int64_t count(Count read, const char *what);

// A full garbage collection (System.GC.Collect), run on the calling thread.
void collectGarbage();
// A small managed array made on the calling thread, and dropped.
void allocateManaged();
// Collections of the youngest generation (the nursery) so far: managed
// allocations fill the nursery, so any made per frame show here.
std::int64_t youngCollections();
// Bytes of the managed heap that the managed service's last capture thread
// to end allocated in its frame loop.
std::int64_t captureLoopAllocatedBytes();
// Blocking waits that thread made in its frame loop: a wait the runtime
// wakes from early waits again, so a paced frame may take more than one.
std::int64_t captureLoopWaits();

} // namespace managed
