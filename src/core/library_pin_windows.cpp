// Windows: the pin that stands in for ELF's -z nodelete.
#include "library_pin.h"

#include "frame_path.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

namespace dunvarre::platform {
namespace {

// Set once the pin is taken. Constant-initialised: loading runs no code.
// Two first calls at once may both pin, which changes nothing.
constinit std::atomic<bool> pinned{false};

} // namespace

void pinLibrary()
{
    if (pinned.load(std::memory_order_relaxed))
        return;
    // The module is the one holding the relay. Once pinned it stays loaded
    // until the process ends, whatever its load count; no handle to close.
    // It cannot fail for an address inside a loaded module, and if it did the
    // library would only stay as unloadable as it was, so the result is not
    // looked at.
    HMODULE self = nullptr;
    static_cast<void>(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&processFrame), &self));
    pinned.store(true, std::memory_order_relaxed);
}

} // namespace dunvarre::platform
