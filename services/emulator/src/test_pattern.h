// The moving test pattern the native service delivers: colour bars, in RGB
// for 3 bytes a pixel and more (a fourth and later bytes 255), as grey
// (77 R + 150 G + 29 B) / 256 for one byte, that grey times 257 as a
// little-endian value for two.
#pragma once

#include <vantel/oskelin_control.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantel {

using Rgb = std::array<unsigned char, 3>;

// One pixel of `bytesPerPixel` bytes: grey for one, that grey times 257 as a
// little-endian value for two, RGB for three, RGB and then 255 for more.
void writePixel(char *out, std::size_t bytesPerPixel, Rgb colour);

// The bytes of one pixel of `format` (a valid one: see frameLength).
std::size_t pixelBytes(control::FrameFormat format);

// The length in bytes of one frame of `format`; throws std::invalid_argument
// for a format that is not positive or whose length does not fit 32 bits.
std::int32_t frameLength(control::FrameFormat format);

// A picture that repeats every `height` rows, painted twice over in one
// buffer: any window of `height` consecutive rows is a whole frame. Moving the
// window by a few rows per frame makes consecutive frames differ at no cost
// per frame, whatever the frame size.
class TestPattern {
public:
    explicit TestPattern(control::FrameFormat format);

    // The bytes of frame number `index`; length() bytes from there.
    char *frame(std::uint64_t index);
    std::int32_t length() const { return length_; }

private:
    std::int32_t length_;
    std::size_t rowBytes_;
    std::int32_t height_;
    std::vector<char> rows_;
};

} // namespace vantel
