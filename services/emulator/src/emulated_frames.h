// The frames one capture delivers, by frame number: the moving bars, the
// frame counter, the still patterns, a replay, each optionally switching
// geometry every N frames. Made once per start of capture from its
// Emulation, used by that capture's thread alone. Every frame is ready in
// a buffer of the source's own: producing one costs no more than what
// changes from the frame before (nothing, or the counter's changed digits).
#pragma once

#include "emulator_settings.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace vantel::emulator {

struct FrameView {
    char *data;
    std::int32_t length;
    control::FrameFormat format;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Frame number `n` (0 for the first of the capture); nullopt once a
    // replay delivered once has ended.
    virtual std::optional<FrameView> frame(std::uint64_t n) = 0;
};

// Throws std::invalid_argument for a format no frame can have (the control
// surface's formats are checked when set, the settings' when read).
std::unique_ptr<FrameSource> makeSource(const Emulation &emulation);

// Whether the frames of `a` and `b` are the same, so that a source made for
// one serves the other (a replay: the same one loaded, played the same way).
bool sameFrames(const Emulation &a, const Emulation &b);

} // namespace vantel::emulator
