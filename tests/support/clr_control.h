// The tests' reach into the .NET Framework 4 runtime that Dunvarre started (or
// joined) in the test process on Windows: vantel.OskelinControl and a few of
// the runtime's own calls, through the table that the test-only control
// bridge (support/ControlBridge.cs, DunvarreControlBridge.dll beside
// Dunvarre.dll) fills when run with ExecuteInDefaultAppDomain, as the
// library runs its own bridge.
#pragma once

#include "dunvarre.h"

#include <cstdint>

namespace clr_control {

extern "C" {
using Action = std::int32_t(DUNVARRE_CALL *)();
using Count = std::int32_t(DUNVARRE_CALL *)(std::int64_t *value);
}

// Every entry answers 1 when done, 0 when the control refused a value
// (ArgumentException), -1 for any other managed exception. In the bridge's
// order; `size` lets the bridge refuse a table of another layout.
struct Table {
    std::int32_t size = sizeof(Table);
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
    // Collections of the youngest generation so far (GC.CollectionCount(0)).
    Count youngCollections = nullptr;
    Action collectGarbage = nullptr;
    // The service's own setProcessFrameCallback, bypassing the library.
    std::int32_t(DUNVARRE_CALL *registerWithService)(std::intptr_t address) = nullptr;
    // A managed call that does nothing: the cost of the way in alone.
    Action nothing = nullptr;
};

// The table, bound on the first call: Dunvarre is made to find or start the
// runtime (a harmless entry point call), then the control bridge runs in it.
// Throws std::runtime_error when that cannot be done.
const Table &control();

// Throws for a status other than 1: std::invalid_argument for 0.
void check(std::int32_t status, const char *what);

// The value a Count entry reads, checked as above.
std::int64_t count(Count read, const char *what);

} // namespace clr_control
