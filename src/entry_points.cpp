// The four exported calls that drive the capture service. Each forwards to
// the service binding; none keeps state or imposes an order.
//
// There is no try/catch here: the binding reports failure by value and the
// library is built without exceptions, so no C++ exception can start in it.
// A forced unwind (pthread_exit, or a cancellation while the service waits)
// passes through these frames untouched, as it must, since it ends the
// caller's thread and no catch-all may swallow it.
#include "dunvarre.h"
#include "frame_path.h"
#include "library_pin.h"
#include "service.h"

#include <cstdint>

extern "C" {

DUNVARRE_API int32_t DUNVARRE_CALL init(void)
{
    // Obtain the service and hand it the relay's address as a pointer-sized
    // integer; either failing gives 0. Nothing is undone or retried.
    if (!dunvarre::service::setProcessFrameCallback(reinterpret_cast<std::intptr_t>(&processFrame)))
        return 0;
    // The service keeps that address and calls it from its own thread, even
    // after the host has unloaded the library: from here on it stays mapped.
    dunvarre::platform::pinLibrary();
    return 1;
}

// The service's failures in these three are dropped: they report nothing.
DUNVARRE_API void DUNVARRE_CALL startCapture(void)
{
    static_cast<void>(dunvarre::service::startCapture());
}

DUNVARRE_API void DUNVARRE_CALL stopCapture(void)
{
    static_cast<void>(dunvarre::service::stopCapture());
}

DUNVARRE_API void DUNVARRE_CALL shutdown(void)
{
    static_cast<void>(dunvarre::service::shutdown());
}

} // extern "C"
