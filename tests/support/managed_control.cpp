// The tests' reach into the managed runtime (support/managed_control.h), with
// either managed binding: the table the control bridge fills, bound by the
// runtime's own part (mono_service_control.cpp, clr_service_control.cpp);
// the capture loop's figures, which the managed stand-in reports to the
// emulated device.
#include "managed_control.h"

#include <vantel/oskelin_control.h>

#include <stdexcept>
#include <string>

namespace managed {

const ControlTable &control()
{
    static const ControlTable table = [] {
        ControlTable bound;
        bindControlBridge(bound);
        return bound;
    }();
    return table;
}

void check(std::int32_t status, const char *what)
{
    if (status != 1)
        throw std::runtime_error(std::string(what) + ": a managed exception");
}

std::int64_t count(Count read, const char *what)
{
    std::int64_t value = 0;
    check(read(&value), what);
    return value;
}

void collectGarbage()
{
    check(control().collectGarbage(), "collectGarbage");
}

void allocateManaged()
{
    check(control().allocate(), "allocate");
}

std::int64_t youngCollections()
{
    return count(control().youngCollections, "youngCollections");
}

std::int64_t captureLoopAllocatedBytes()
{
    return vantel::control::lastCaptureLoop().allocatedBytes;
}

std::int64_t captureLoopWaits()
{
    return vantel::control::lastCaptureLoop().waits;
}

} // namespace managed
