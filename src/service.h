// The seam between the entry points and the capture service. Exactly one
// binding file implements it (service_native.cpp or service_managed.cpp,
// chosen when configuring); the entry points and the frame path do not
// change with it.
//
// Each function obtains the service's process-wide object through its
// `instance` operation, calls the one operation it is named after, and keeps
// no reference to the object. Any failure on the way comes out as a C++
// exception; what becomes of it is the entry points' decision.
#pragma once

#include <cstdint>

namespace dunvarre::service {

void setProcessFrameCallback(std::intptr_t relayAddress);
void startCapture();
void stopCapture();
void shutdown();

} // namespace dunvarre::service
