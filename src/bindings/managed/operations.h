// The table through which the managed bindings reach vantel.Oskelin: four
// native-callable entry points into the library's managed bridge
// (bridge/DunvarreBridge.cs), one per service operation.
//
// A binding runs the bridge's Dunvarre.Bridge.Bind(string) once in the
// runtime, with this table's address as decimal text; Bind fills the table
// with the addresses of cdecl thunks over managed methods and returns 1, or
// returns 0 and leaves it as it was. From then on each entry point is one
// call through the table on the caller's thread: the thunk obtains the
// service object through `instance`, calls its one operation, catches every
// managed exception and returns 1 on success, 0 on failure.
//
// The layout is shared with the bridge, which writes the four pointers in
// this order; `size` is checked by the bridge so that a bridge and library
// of different layouts refuse each other instead of writing past the table,
// and `version` so that a bridge of another version than the library's is
// refused as a service of another version is. The two 32-bit fields take 8
// bytes, so the pointers that follow are aligned on 32-bit and 64-bit alike.
#pragma once

#include "dunvarre.h"

#include <cstddef>
#include <cstdint>

namespace dunvarre::managed {

extern "C" {
using ServiceOperation = std::int32_t(DUNVARRE_CALL *)();
using RegisterRelay = std::int32_t(DUNVARRE_CALL *)(std::intptr_t relayAddress);
}

struct Operations {
    std::int32_t size = sizeof(Operations);
    std::int32_t version = DUNVARRE_VERSION_NUMBER;
    RegisterRelay setProcessFrameCallback = nullptr;
    ServiceOperation startCapture = nullptr;
    ServiceOperation stopCapture = nullptr;
    ServiceOperation shutdown = nullptr;

    // Whether Bind wrote all four entries.
    [[nodiscard]] bool filled() const
    {
        return setProcessFrameCallback != nullptr && startCapture != nullptr &&
               stopCapture != nullptr && shutdown != nullptr;
    }
};

// The two assemblies, both found beside the library only: the library's
// bridge and the service's own. The bridge's method that fills the table is
// a public static int Bind(string), as the hosting interfaces of both
// runtimes can call it.
constexpr const char bridgeAssembly[] = "Dunvarre.Bridge.dll";
constexpr const char bridgeType[] = "Dunvarre.Bridge";
constexpr const char bridgeMethod[] = "Bind";
constexpr const char serviceAssembly[] = "Oskelin.dll";

// The one runtime version either binding starts when the process has none:
// .NET Framework 4 and its Mono profile.
constexpr const char runtimeVersion[] = "v4.0.30319";

static_assert(offsetof(Operations, setProcessFrameCallback) == 8,
              "the bridge writes the first pointer at byte 8");

} // namespace dunvarre::managed
