// The emulated device's C interface (vantel/oskelin_emulator.h) over the
// device the C++ stand-in uses directly.
#include <vantel/oskelin_emulator.h>

#include "device.h"
#include "guarded.h"

#include <chrono>
#include <cstring>

using vantel::control::Operation;
using vantel::emulator::device;

namespace {

// The device's plan, as the C interface names it.
OskelinPlan *named(vantel::emulator::CapturePlan &plan)
{
    return reinterpret_cast<OskelinPlan *>(&plan);
}
vantel::emulator::CapturePlan &planOf(OskelinPlan *plan)
{
    return *reinterpret_cast<vantel::emulator::CapturePlan *>(plan);
}

} // namespace

namespace {

// 1 when `run` returns, 0 with the reason in `message` when it throws.
template <typename Run>
std::int32_t answer(char *message, std::int32_t capacity, Run run)
{
    const vantel::boundary::Failure failure = vantel::emulator::guarded(run);
    if (failure.kind == vantel::boundary::Failure::Kind::none)
        return 1;
    if (message != nullptr && capacity > 0) {
        const std::size_t size = static_cast<std::size_t>(capacity) - 1;
        std::strncpy(message, failure.message, size);
        message[size] = '\0';
    }
    return 0;
}

Operation operationOf(std::int32_t number)
{
    return static_cast<Operation>(number);
}

} // namespace

std::int32_t oskelin_emulator_instance(char *message, std::int32_t capacity)
{
    return answer(message, capacity, [] { device().instance(); });
}

std::int32_t oskelin_emulator_enter(std::int32_t operation, std::int32_t faults, char *message,
                                    std::int32_t capacity)
{
    return answer(message, capacity, [&] {
        if (faults != 0)
            device().enter(operationOf(operation));
        else
            device().record.enter(operationOf(operation));
    });
}

std::int32_t oskelin_emulator_check_fault(std::int32_t operation, char *message,
                                          std::int32_t capacity)
{
    return answer(message, capacity, [&] { device().checkFault(operationOf(operation)); });
}

void oskelin_emulator_register(std::intptr_t address)
{
    device().registerTarget(address);
}

void oskelin_emulator_forget()
{
    vantel::emulator::Device::setTarget(0);
}

std::int32_t oskelin_emulator_begin(OskelinPlan **plan, char *message, std::int32_t capacity)
{
    *plan = nullptr;
    return answer(message, capacity, [&] { *plan = named(device().beginCapture()); });
}

void oskelin_emulator_next(OskelinPlan *plan, std::int32_t handedOver, OskelinStep *step)
{
    if (handedOver != 0)
        planOf(plan).handedOver();
    const vantel::emulator::Step next = planOf(plan).next();
    step->kind = static_cast<std::int32_t>(next.kind);
    step->wait_nanoseconds = next.wait.count();
    step->data = next.frame.data;
    step->length = next.frame.length;
    step->width = next.frame.format.width;
    step->height = next.frame.format.height;
    step->bits = next.frame.format.bits;
}

void oskelin_emulator_loop_figures(std::int64_t allocatedBytes, std::int64_t waits)
{
    device().noteCaptureLoop({allocatedBytes, waits});
}

void oskelin_emulator_on_reset(void(OSKELIN_CDECL *stop)())
{
    device().setStop(stop);
}
