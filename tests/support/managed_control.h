// The tests' reach into the managed runtime that Dunvarre started (or
// joined) in the test process, with either managed binding:
// vantel.OskelinControl and a few of the runtime's own calls, through the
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

// Every entry answers 1 when done, 0 when the control refused a value
// (ArgumentException), -1 for any other managed exception. In the bridge's
// order; `size` lets the bridge refuse a table of another layout.
struct ControlTable {
    std::int32_t size = sizeof(ControlTable);
    // vantel.Operation's names and numbers as text ("instance=0 ..."):
    // copies up to `capacity` characters and says how many there are.
    std::int32_t(DUNVARRE_CALL *operations)(char *text, std::int32_t capacity,
                                            std::int32_t *length) = nullptr;
    Action reset = nullptr;
    std::int32_t(DUNVARRE_CALL *failNext)(std::int32_t operation) = nullptr;
    // Copy up to `capacity` values and say how many there are.
    std::int32_t(DUNVARRE_CALL *calls)(std::int32_t *values, std::int32_t capacity,
                                       std::int32_t *count) = nullptr;
    std::int32_t(DUNVARRE_CALL *registeredAddresses)(std::int64_t *values, std::int32_t capacity,
                                                     std::int32_t *count) = nullptr;
    std::int32_t(DUNVARRE_CALL *deliverFrame)(char *data, std::int32_t length, std::int32_t width,
                                              std::int32_t height, std::int32_t bits,
                                              std::int32_t *delivered) = nullptr;
    std::int32_t(DUNVARRE_CALL *setFrameFormat)(std::int32_t width, std::int32_t height,
                                                std::int32_t bits) = nullptr;
    std::int32_t(DUNVARRE_CALL *setFrameRate)(double framesPerSecond) = nullptr;
    Count framesDelivered = nullptr;
    // Bytes of the managed heap the service's last capture thread to end
    // allocated in its frame loop.
    Count captureLoopAllocatedBytes = nullptr;
    // Blocking waits that thread made in its frame loop.
    Count captureLoopWaits = nullptr;
    // Collections of the youngest generation so far (GC.CollectionCount(0)).
    Count youngCollections = nullptr;
    Action collectGarbage = nullptr;
    // The service's own setProcessFrameCallback, bypassing the library.
    std::int32_t(DUNVARRE_CALL *registerWithService)(std::intptr_t address) = nullptr;
    // A managed call that does nothing: the cost of the way in alone.
    Action nothing = nullptr;
};

// The table, bound on the first call: Dunvarre is made to find or start the
// runtime (a harmless entry point call), then the control bridge runs in it,
// and vantel.Operation is checked whole against the one list of operations.
// Throws std::runtime_error when that cannot be done.
const ControlTable &control();

// Runs the control bridge's Bind in the runtime Dunvarre started, with the
// table's address as decimal text; throws std::runtime_error when it does
// not bind. One for each runtime.
void bindControlBridge(ControlTable &table);

// Throws for a status other than 1: std::invalid_argument for 0.
void check(std::int32_t status, const char *what);

// The value a Count entry reads, checked as above.
std::int64_t count(Count read, const char *what);

// A full garbage collection (System.GC.Collect), run on the calling thread.
void collectGarbage();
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
