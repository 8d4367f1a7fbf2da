// PNG images for the replay tests, written here with zlib: any colour type
// and depth PNG has (so also the ones the emulator refuses), and interlaced.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace emulator {

// PNG's colour types.
namespace pngColour {
inline constexpr int grey = 0, rgb = 2, palette = 3, greyAlpha = 4, rgba = 6;
} // namespace pngColour
inline constexpr unsigned char pngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

struct PngImage {
    int width, height;
    int colourType;                  // PNG_COLOR_TYPE_* above
    int depth;                       // bits per channel
    std::vector<unsigned char> rows; // as PNG stores them: 16-bit samples big-endian
    bool interlaced = false;
};

inline int channels(int colourType)
{
    switch (colourType) {
    case pngColour::grey: return 1;
    case pngColour::greyAlpha: return 2;
    case pngColour::rgb: return 3;
    case pngColour::rgba: return 4;
    default: return 1; // palette: one index per pixel
    }
}

// An image whose every byte differs from its neighbours'.
inline PngImage pngImage(int width, int height, int colourType, int depth, unsigned variant)
{
    PngImage image{width, height, colourType, depth, {}};
    image.rows.resize(
        static_cast<std::size_t>(width * height * channels(colourType) * (depth / 8)));
    for (std::size_t i = 0; i < image.rows.size(); ++i)
        image.rows[i] = static_cast<unsigned char>(variant + i * 7 + i / 5);
    return image;
}

// The image as a PNG file, written here (chunks, CRCs, zlib's deflate of
// unfiltered rows), apart from any decoder the emulator uses. An interlaced
// image's rows are not laid out in passes: only its header is read before
// it is refused.
inline void writePng(const std::filesystem::path &path, const PngImage &image)
{
    std::vector<unsigned char> out(std::begin(pngSignature), std::end(pngSignature));
    const auto chunk = [&](const char *type, const std::vector<unsigned char> &data) {
        const auto put32 = [&](std::uint32_t value) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<unsigned char>(value >> shift));
        };
        put32(static_cast<std::uint32_t>(data.size()));
        const std::size_t typeAt = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        put32(static_cast<std::uint32_t>(
            crc32(0, out.data() + typeAt, static_cast<uInt>(data.size() + 4))));
    };
    std::vector<unsigned char> header(13);
    for (int i = 0; i < 4; ++i) {
        header[static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(image.width) >> (24 - 8 * i));
        header[static_cast<std::size_t>(4 + i)] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(image.height) >> (24 - 8 * i));
    }
    header[8] = static_cast<unsigned char>(image.depth);
    header[9] = static_cast<unsigned char>(image.colourType);
    header[12] = image.interlaced ? 1 : 0;
    chunk("IHDR", header);
    if (image.colourType == pngColour::palette) {
        std::vector<unsigned char> palette;
        for (int i = 0; i < 256; ++i)
            palette.insert(palette.end(),
                           {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
                            static_cast<unsigned char>(i / 2)});
        chunk("PLTE", palette);
    }
    const std::size_t rowBytes = image.rows.size() / static_cast<std::size_t>(image.height);
    std::vector<unsigned char> filtered; // filter type 0 before each row
    for (std::size_t y = 0; y < static_cast<std::size_t>(image.height); ++y) {
        filtered.push_back(0);
        filtered.insert(filtered.end(),
                        image.rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                        image.rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    }
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<unsigned char> compressed(size);
    if (compress(compressed.data(), &size, filtered.data(), static_cast<uLong>(filtered.size())) !=
        Z_OK)
        throw std::runtime_error("zlib failed on " + path.string());
    compressed.resize(size);
    chunk("IDAT", compressed);
    chunk("IEND", {});
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(out.data()),
               static_cast<std::streamsize>(out.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

// The frame the emulator delivers for `image`: its bytes, with 16-bit grey
// as little-endian values.
inline std::vector<char> framePixels(const PngImage &image)
{
    std::vector<char> frame(image.rows.begin(), image.rows.end());
    if (image.depth == 16)
        for (std::size_t i = 0; i + 1 < frame.size(); i += 2)
            std::swap(frame[i], frame[i + 1]);
    return frame;
}

} // namespace emulator
