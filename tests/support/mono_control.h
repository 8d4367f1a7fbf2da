// What the Mono runtime offers the Mono-only tests beyond the managed
// control (managed_control.h): the runtime in the test process, the one
// Dunvarre started (or found), reached through the control's own client of
// it (mono_client.h).
#pragma once

#include "managed_control.h"

#include <cstdint>

namespace managed {

// Whether the calling thread is attached to the runtime (has a domain).
bool threadIsAttached();

// Full collections so far.
std::int64_t fullCollections();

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

} // namespace managed
