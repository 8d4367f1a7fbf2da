#include "standin_service.h"

#include <atomic>

namespace {
constinit std::atomic<FrameArrivedCallback> target{nullptr};
}

extern "C" {

__attribute__((visibility("default"))) void standinSetTarget(FrameArrivedCallback callback)
{
    target.store(callback, std::memory_order_release);
}

// Shaped as the native service's delivery: load the registered function,
// test it, call it, report whether it did.
__attribute__((visibility("default"))) bool
standinDeliver(char *data, int32_t length, int32_t width, int32_t height, int32_t bits)
{
    const FrameArrivedCallback callback = target.load(std::memory_order_acquire);
    if (callback == nullptr)
        return false;
    callback(data, length, width, height, bits);
    return true;
}

} // extern "C"
