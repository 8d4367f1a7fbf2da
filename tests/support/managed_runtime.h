// What the managed-only tests need of the Mono runtime in the test process:
// the runtime Dunvarre started (or found), reached through the same table.
#pragma once

#include <cstdint>

namespace managed {

// Whether the calling thread is attached to the runtime (has a domain).
bool threadIsAttached();

// A full garbage collection (System.GC.Collect), run on the calling thread,
// attached first; and the number of full collections so far.
void collectGarbage();
std::int64_t fullCollections();

} // namespace managed
