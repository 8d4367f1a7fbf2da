// The control surface for tests and benchmarks (vantel/oskelin_control.h),
// over the device either stand-in runs.
#include "device.h"
#include "guarded.h"

#include <vantel/oskelin_control.h>

namespace vantel::control {
using emulator::guarded;

void failNext(Operation operation)
{
    emulator::device().record.failNext(operation);
}

std::vector<Operation> calls()
{
    return emulator::device().record.calls();
}

std::vector<std::intptr_t> registeredAddresses()
{
    return emulator::device().record.addresses();
}

bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                  std::int32_t bits)
{
    return emulator::Device::deliver(data, length, width, height, bits);
}

vantel::boundary::Failure boundary::setFrameFormat(FrameFormat format) noexcept
{
    return guarded([&] { emulator::device().setFormat(format); });
}

vantel::boundary::Failure boundary::setFrameRate(double framesPerSecond) noexcept
{
    return guarded([&] { emulator::device().setRate(framesPerSecond); });
}

std::uint64_t framesDelivered()
{
    return emulator::device().delivered();
}

CaptureLoop lastCaptureLoop()
{
    return emulator::device().captureLoop();
}

void reset()
{
    emulator::device().reset();
}

} // namespace vantel::control
