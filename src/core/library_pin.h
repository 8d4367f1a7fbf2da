// Keeping the library mapped once the capture service may hold anything of
// it: a capture thread running in the service library it imports, or the
// relay's address. From then on the service's thread may run, and call into
// the library, at any time, whatever the host unloads, until the process ends.
//
// The pin is taken by the first entry point that hands control to the
// service (init, startCapture, stopCapture, shutdown), before it does so,
// not when the library is loaded: loading runs no code of the library's own
// (no DllMain logic), and a host that only loads it, looks at it and frees
// it again (a plug-in scan) unloads it as any other library. Any of the four
// may come first (startCapture before init, or after an init that returned
// 0, starts the service's thread all the same), so each of them pins.
#pragma once

namespace dunvarre::platform {

#if defined(_WIN32)
// Pins Dunvarre.dll: FreeLibrary no longer unmaps it, and so neither the
// service DLL it imports. After the first call it costs one atomic load.
void pinLibrary();
#else
// The shared object is linked -z nodelete (src/CMakeLists.txt): dlclose
// never unmaps it, from load on, so there is nothing to do.
inline void pinLibrary()
{
}
#endif

} // namespace dunvarre::platform
