// The four exported calls that drive the capture service. Each forwards to
// the service binding, which reports failure by value (service.h); none
// keeps state or imposes an order.
#include "dunvarre.h"
#include "frame_path.h"
#include "library_pin.h"
#include "service.h"

#include <cstdint>

extern "C" {

// Each of the four pins the library first (library_pin.h): whichever comes
// first, the service may from then on run a thread in its own library, which
// the library imports, or hold the relay's address.

DUNVARRE_API int32_t DUNVARRE_CALL init(void)
{
    dunvarre::platform::pinLibrary();
    // Obtain the service and hand it the relay's address as a pointer-sized
    // integer; either failing gives 0. Nothing is undone or retried.
    if (!dunvarre::service::setProcessFrameCallback(reinterpret_cast<std::intptr_t>(&processFrame)))
        return 0;
    return 1;
}

// The service's failures in these three are dropped: they report nothing.
DUNVARRE_API void DUNVARRE_CALL startCapture(void)
{
    dunvarre::platform::pinLibrary();
    static_cast<void>(dunvarre::service::startCapture());
}

DUNVARRE_API void DUNVARRE_CALL stopCapture(void)
{
    dunvarre::platform::pinLibrary();
    static_cast<void>(dunvarre::service::stopCapture());
}

DUNVARRE_API void DUNVARRE_CALL shutdown(void)
{
    dunvarre::platform::pinLibrary();
    static_cast<void>(dunvarre::service::shutdown());
}

} // extern "C"
