// How failures cross the native service library's boundary: as values, not
// as C++ exceptions.
//
// On Windows every DLL built by mingw-w64 with a static libgcc (so that users
// need no toolchain DLLs) carries an unwinder of its own, and an exception
// thrown in one DLL cannot unwind through the frames of another: the process
// ends in std::terminate. So each exported function of the service catches
// inside the service library and returns a Failure; the inline functions of
// the control surface (oskelin_control.h), which are compiled into the
// caller's own module, throw it again there as the same standard exception
// type. Every platform takes this one path, so it is the one tested. A
// forced unwind still passes the catch (services/emulator/src/forced_unwind.h).
#pragma once

#include "oskelin_api.h"

#include <stdexcept>

namespace vantel::boundary {

struct Failure {
    enum class Kind : int { none, runtimeError, invalidArgument };
    Kind kind = Kind::none;
    char message[240] = {}; // what(), cut to fit
};

#if defined(__cpp_exceptions)
// Throws the exception `failure` stands for; returns when there is none.
inline void rethrow(const Failure &failure)
{
    switch (failure.kind) {
    case Failure::Kind::none: return;
    case Failure::Kind::invalidArgument: throw std::invalid_argument(failure.message);
    case Failure::Kind::runtimeError: break;
    }
    throw std::runtime_error(failure.message);
}
#endif

} // namespace vantel::boundary
