// The seam between the entry points and the capture service. Exactly one
// binding implements it, chosen when configuring (DUNVARRE_BINDING): the
// native one (bindings/native/native_binding.cpp), or the managed core
// (bindings/managed/managed_binding.cpp) over Mono or the .NET Framework 4
// runtime. The entry points and the frame path do not change with it.
//
// Each function obtains the service's process-wide object through its
// `instance` operation, calls the one operation it is named after, keeps no
// reference to the object, and says whether both succeeded (the library is
// built without C++ exceptions: src/CMakeLists.txt says why). What becomes of
// a failure is the entry points' decision.
#pragma once

#include <cstdint>

namespace dunvarre::service {

[[nodiscard]] bool setProcessFrameCallback(std::intptr_t relayAddress);
[[nodiscard]] bool startCapture();
[[nodiscard]] bool stopCapture();
[[nodiscard]] bool shutdown();

} // namespace dunvarre::service
