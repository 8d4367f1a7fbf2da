// Runs an operation for a boundary of the stand-ins' libraries (a service's
// operation, the control surface, the emulator's C interface): whatever it
// throws stays inside and goes back to the caller as a Failure (see
// oskelin_boundary.h); a forced unwind passes.
#pragma once

#include <vantel/oskelin_boundary.h>

namespace vantel::emulator {

boundary::Failure runGuarded(void (*run)(void *operation), void *operation);

template <typename Operation>
boundary::Failure guarded(Operation operation)
{
    return runGuarded([](void *pending) { (*static_cast<Operation *>(pending))(); }, &operation);
}

} // namespace vantel::emulator
