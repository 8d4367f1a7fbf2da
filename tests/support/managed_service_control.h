// What the managed service's control offers the managed-only tests beyond
// ServiceControl: the Mono runtime in the test process, the one Dunvarre
// started (or found), reached through the control's own client of it.
#pragma once

#include <cstdint>

namespace managed {

// Whether the calling thread is attached to the runtime (has a domain).
bool threadIsAttached();

// A full garbage collection (System.GC.Collect), run on the calling thread,
// attached first; and the number of full collections so far.
void collectGarbage();
std::int64_t fullCollections();
// Collections of the youngest generation (the nursery) so far: managed
// allocations fill the nursery, so any made per frame show here.
std::int64_t youngCollections();

// Full collections until what they found unreachable is gone: a collection,
// the finalizers it queued run (System.GC.WaitForPendingFinalizers), and a
// collection again.
void collectUntilFinalized();

// A weak handle on the calling thread's managed thread object (the thread
// must be attached), which counts the object as there until it is freed,
// finalized or not; whether it is there still; and the handle's end.
std::uint32_t watchThisThread();
bool stillThere(std::uint32_t watch);
void endWatch(std::uint32_t watch);

// Bytes of the managed heap that the managed service's last capture thread
// to end allocated in its frame loop.
std::int64_t captureLoopAllocatedBytes();

} // namespace managed
