// Keeping the library mapped once the capture service holds the relay's
// address: from then on the service's thread may call into it at any time,
// whatever the host unloads, until the process ends.
#pragma once

namespace dunvarre::platform {

#if defined(_WIN32)
// Pins Dunvarre.dll: FreeLibrary no longer unmaps it, and so neither the
// service DLL it imports. Pinning again changes nothing.
void pinLibrary();
#else
// The shared object is linked -z nodelete (src/CMakeLists.txt): dlclose
// never unmaps it, so there is nothing to do while the process runs.
inline void pinLibrary()
{
}
#endif

} // namespace dunvarre::platform
