#include "test_pattern.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace vantel {
namespace {

constexpr std::int32_t rowsPerFrameStep = 4;

// Colour bars, set out as a staircase so that a vertical move shows.
constexpr std::array<Rgb, 8> bars{{{235, 235, 235},
                                   {235, 235, 16},
                                   {16, 235, 235},
                                   {16, 235, 16},
                                   {235, 16, 235},
                                   {235, 16, 16},
                                   {16, 16, 235},
                                   {16, 16, 16}}};

Rgb pixelAt(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height)
{
    // In 64 bits: a frame one row high may be 2^31 - 1 pixels wide.
    const auto column = static_cast<std::int32_t>(std::int64_t{x} * 8 / width);
    const auto band = static_cast<std::int32_t>(std::int64_t{y} * 6 / height);
    Rgb colour = bars[static_cast<std::size_t>((column + band) % 8)];
    if (y % (height / 6 > 0 ? height / 6 : 1) < 2) // a thin ruled line per band
        colour = {0, 0, 0};
    return colour;
}

// Bytes per pixel, in 64 bits: `bits` may be as large as INT32_MAX.
std::int64_t bytesPerPixel(std::int32_t bits)
{
    return (std::int64_t{bits} + 7) / 8;
}

} // namespace

void writePixel(char *out, std::size_t bytesPerPixel, Rgb colour)
{
    if (bytesPerPixel <= 2) { // grey: 8 bits, or that grey times 257 as 16 bits
        const unsigned grey = (77u * colour[0] + 150u * colour[1] + 29u * colour[2]) >> 8;
        out[0] = static_cast<char>(grey);
        if (bytesPerPixel == 2)
            out[1] = static_cast<char>(grey);
        return;
    }
    for (std::size_t i = 0; i < bytesPerPixel; ++i)
        out[i] = static_cast<char>(i < 3 ? colour[i] : 255);
}

std::size_t pixelBytes(control::FrameFormat format)
{
    return static_cast<std::size_t>(bytesPerPixel(format.bits));
}

std::int32_t frameLength(control::FrameFormat format)
{
    if (format.width <= 0 || format.height <= 0 || format.bits <= 0)
        throw std::invalid_argument("frame width, height and bits must be positive");
    // Each product is checked before the next: width * bytes per pixel stays
    // below 2^59 and, once it fits 32 bits, times height below 2^62.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    const std::int64_t row = std::int64_t{format.width} * bytesPerPixel(format.bits);
    if (row > limit || row * format.height > limit)
        throw std::invalid_argument("frame length does not fit a 32-bit length");
    return static_cast<std::int32_t>(row * format.height);
}

// length_ is computed first (it validates the format), so that no size below
// is computed from a format whose frames could not be delivered.
TestPattern::TestPattern(control::FrameFormat format)
    : length_(frameLength(format)), rowBytes_(static_cast<std::size_t>(length_ / format.height)),
      height_(format.height), rows_(2 * static_cast<std::size_t>(length_))
{
    const std::size_t bytes = pixelBytes(format);
    for (std::int32_t y = 0; y < format.height; ++y) {
        char *row = rows_.data() + static_cast<std::size_t>(y) * rowBytes_;
        for (std::int32_t x = 0; x < format.width; ++x)
            writePixel(row + static_cast<std::size_t>(x) * bytes, bytes,
                       pixelAt(x, y, format.width, format.height));
    }
    std::copy(rows_.begin(), rows_.begin() + length_, rows_.begin() + length_);
}

char *TestPattern::frame(std::uint64_t index)
{
    const auto firstRow =
        static_cast<std::size_t>((index * rowsPerFrameStep) % static_cast<std::uint64_t>(height_));
    return rows_.data() + firstRow * rowBytes_;
}

} // namespace vantel
