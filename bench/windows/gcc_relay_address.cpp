// The address of the C++ relay of frame_path.cpp, compiled by mingw-w64's
// GCC into this benchmark DLL: the relay as 32-bit Windows had it before the
// assembly one, and as x64 ships it.
#include "frame_path.h"

#include <cstdint>

extern "C" __declspec(dllexport) std::intptr_t benchRelayAddress()
{
    return reinterpret_cast<std::intptr_t>(&processFrame);
}
