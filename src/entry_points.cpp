// The four exported calls that drive the capture service. Each forwards to
// the service binding; none keeps state or imposes an order.
#include "dunvarre.h"
#include "frame_path.h"
#include "service.h"

#include <cstdint>

namespace {

// A C++ exception must never leave a function called from C (or from a
// managed host): it would end the host. Runs one service call and says
// whether it completed.
template <typename ServiceCall>
bool completes(ServiceCall call) noexcept
{
    try {
        call();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

extern "C" {

DUNVARRE_API int32_t DUNVARRE_CALL init(void)
{
    // One guarded region: obtain the service, hand it the relay's address as
    // a pointer-sized integer. Nothing is undone or retried on failure.
    const bool registered = completes([] {
        dunvarre::service::setProcessFrameCallback(
            reinterpret_cast<std::intptr_t>(&processFrame));
    });
    return registered ? 1 : 0;
}

// The service's failures in these three are dropped: they report nothing,
// and nothing may cross the C boundary.
DUNVARRE_API void DUNVARRE_CALL startCapture(void)
{
    completes(dunvarre::service::startCapture);
}

DUNVARRE_API void DUNVARRE_CALL stopCapture(void)
{
    completes(dunvarre::service::stopCapture);
}

DUNVARRE_API void DUNVARRE_CALL shutdown(void)
{
    completes(dunvarre::service::shutdown);
}

} // extern "C"
