// The suite's control of the capture service (service_control.h) as plain C
// functions, for hosts written in languages that cannot call C++: the
// Python hosts and the Python package's tests and benchmark. Loaded into the
// same process as Dunvarre, it reaches the same service, native or managed.
#include "service_control.h"

#include <cstdint>
#include <stdexcept>

#define CONTROL_API extern "C" __attribute__((visibility("default")))

namespace {

// 1 when `change` was accepted, 0 when the service refused it as invalid.
template <typename Change>
int accepted(Change change)
{
    try {
        change();
        return 1;
    } catch (const std::invalid_argument &) {
        return 0;
    }
}

} // namespace

// Frames per second from the next startCapture(); 0 delivers unpaced.
CONTROL_API int controlSetFrameRate(double framesPerSecond)
{
    return accepted([&] { serviceControl().setFrameRate(framesPerSecond); });
}

CONTROL_API int controlSetFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits)
{
    return accepted([&] { serviceControl().setFrameFormat(width, height, bits); });
}

// The next init() returns 0: the service refuses the relay's registration.
CONTROL_API void controlFailNextRegistration()
{
    serviceControl().failNext(ServiceOperation::setProcessFrameCallback);
}

// One frame handed to the registered relay on the calling thread.
CONTROL_API int controlDeliverFrame(char *data, std::int32_t length, std::int32_t width,
                                    std::int32_t height, std::int32_t bits)
{
    return serviceControl().deliverFrame(data, length, width, height, bits) ? 1 : 0;
}

CONTROL_API std::uint64_t controlFramesDelivered()
{
    return serviceControl().framesDelivered();
}

CONTROL_API void controlReset()
{
    serviceControl().reset();
}
