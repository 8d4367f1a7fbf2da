// The bridge compared with the copy the build embedded (own_bridge.h): the
// whole file, in pieces read onto the stack. A full comparison rather than a
// digest: the bridge is a few kilobytes, and comparing needs no hash code on
// either platform.
#include "own_bridge.h"

#include "own_bridge_image.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace dunvarre::managed {

bool isOwnBridge(void *file, std::uint64_t fileSize, ReadAt readAt)
{
    if (fileSize != sizeof ownBridgeImage)
        return false;
    unsigned char piece[1024];
    for (std::size_t at = 0; at < sizeof ownBridgeImage; at += sizeof piece) {
        const std::size_t length = std::min(sizeof piece, sizeof ownBridgeImage - at);
        if (!readAt(file, at, piece, length) ||
            std::memcmp(piece, ownBridgeImage + at, length) != 0)
            return false;
    }
    return true;
}

} // namespace dunvarre::managed
