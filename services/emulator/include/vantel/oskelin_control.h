// The native capture service's control surface, for tests and benchmarks.
// Not part of the service's own operations and never reached by Dunvarre.
// Every function is safe to call from any thread.
#pragma once

#include "oskelin_api.h"
#include "oskelin_boundary.h"
#include "oskelin_operations.h"

#include <cstdint>
#include <vector>

namespace vantel::control {

struct FrameFormat {
    std::int32_t width = 640;
    std::int32_t height = 480;
    std::int32_t bits = 24; // length = width * height * ceil(bits / 8)
};

// The next call of `operation` throws std::runtime_error instead of acting.
OSKELIN_API void failNext(Operation operation);

// Every operation called so far, in order (the most recent 4096), and every
// address given to setProcessFrameCallback, in order.
OSKELIN_API std::vector<Operation> calls();
OSKELIN_API std::vector<std::intptr_t> registeredAddresses();

// Hands one frame to the registered function on the calling thread, as the
// capture thread would. False when no function is registered.
OSKELIN_API bool deliverFrame(char *data, std::int32_t length, std::int32_t width,
                              std::int32_t height, std::int32_t bits);

namespace boundary {
OSKELIN_API vantel::boundary::Failure setFrameFormat(FrameFormat format) noexcept;
OSKELIN_API vantel::boundary::Failure setFrameRate(double framesPerSecond) noexcept;
} // namespace boundary

// Take effect at the next startCapture(). A rate of 0 delivers unpaced, one
// frame straight after the other. Invalid values throw std::invalid_argument.
inline void setFrameFormat(FrameFormat format)
{
    vantel::boundary::rethrow(boundary::setFrameFormat(format));
}
inline void setFrameRate(double framesPerSecond)
{
    vantel::boundary::rethrow(boundary::setFrameRate(framesPerSecond));
}

// Frames handed over by the capture thread since the process started.
OSKELIN_API std::uint64_t framesDelivered();

// What the managed stand-in's last capture thread to end reported of its
// frame loop, from its start to its stop: the managed heap bytes it
// allocated, and the blocking waits it made (a wake-up before the time waits
// again). The native stand-in reports none.
struct CaptureLoop {
    std::int64_t allocatedBytes = 0;
    std::int64_t waits = 0;
};
OSKELIN_API CaptureLoop lastCaptureLoop();

// Back to a fresh service: capture stopped, no address, no pending failure,
// empty record, default format and rate.
OSKELIN_API void reset();

} // namespace vantel::control
