// The one bridge a managed binding runs: the Dunvarre.Bridge.dll built with
// this library, whose bytes the build embeds in it (bridge/embed_bridge.cmake).
// Any other file in its place (damaged, of another build or another version)
// is refused before a runtime reads it, so that no runtime meets a bridge it
// might abort on, and nothing but this build's bridge runs in the host.
#pragma once

#include "assembly_headers.h"

#include <cstdint>

namespace dunvarre::managed {

// Whether the file of `fileSize` bytes that `readAt` reads is, byte for
// byte, the bridge this library was built with. Allocates nothing.
[[nodiscard]] bool isOwnBridge(void *file, std::uint64_t fileSize, ReadAt readAt);

} // namespace dunvarre::managed
