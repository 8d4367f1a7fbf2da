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

} // namespace managed
