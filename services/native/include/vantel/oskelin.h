// vantel::Oskelin, the native capture service: a stand-in for the managed
// service of the same name, behaving as a capture device does.
//
// - instance() yields the one process-wide object.
// - After startCapture() it delivers frames from its own capture thread at a
//   steady pace (default 640x480, 24 bits packed RGB, 30 frames per second,
//   a moving test pattern) to the function whose address was registered
//   last, until stopCapture() or shutdown(). No frame goes anywhere before a
//   registration. The frame buffer belongs to the service and is reused.
// - stopCapture() returns once the last delivery has finished; called from
//   inside a delivery it returns at once and the capture thread ends when
//   that delivery returns. startCapture() from inside a delivery takes back
//   a stop asked for inside it (capture goes on), but never a stop that a
//   caller on another thread is waiting for.
// - shutdown() stops capture and forgets the registered address; the object
//   stays usable.
// - As the emulator, OSKELIN_EMULATOR sets the format, rate, pattern or a
//   replay, and faults on purpose (docs/services.md): read at the first
//   instance() that succeeds and at each startCapture() that starts a
//   capture; bad settings fail that call, with one line on standard error.
#pragma once

#include <vantel/oskelin_api.h>
#include <vantel/oskelin_boundary.h>

#include <cstdint>

namespace vantel {

// The function the service calls once per frame, with the C calling
// convention: data, length, width, height, bits.
using ProcessFrameFunction = void(OSKELIN_CDECL *)(char *data, std::int32_t length,
                                                   std::int32_t width, std::int32_t height,
                                                   std::int32_t bits);

// The five operations, exported: each reports a failure as a value
// (oskelin_boundary.h says why).
class Oskelin {
public:
    OSKELIN_API static boundary::Failure tryInstance(Oskelin *&object);
    // `address` is a ProcessFrameFunction as a pointer-sized integer; 0 forgets it.
    OSKELIN_API boundary::Failure trySetProcessFrameCallback(std::intptr_t address);
    OSKELIN_API boundary::Failure tryStartCapture();
    OSKELIN_API boundary::Failure tryStopCapture();
    OSKELIN_API boundary::Failure tryShutdown();

    Oskelin(const Oskelin &) = delete;
    Oskelin &operator=(const Oskelin &) = delete;

private:
    Oskelin() = default;
    ~Oskelin() = default;
};

} // namespace vantel
