// PNG images for the replay tests, written with libpng: any colour type and
// depth PNG has (so also the ones the emulator refuses), and interlaced.
#pragma once

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace emulator {

struct PngImage {
    int width, height;
    int colourType;                  // PNG_COLOR_TYPE_*
    int depth;                       // bits per channel
    std::vector<unsigned char> rows; // as PNG stores them: 16-bit samples big-endian
    bool interlaced = false;
};

inline int channels(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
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

inline void writePng(const std::filesystem::path &path, const PngImage &image)
{
    std::FILE *file = std::fopen(path.string().c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("libpng failed on " + path.string());
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), image.depth, image.colourType,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.colourType == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> palette(256);
        for (int i = 0; i < 256; ++i)
            palette[static_cast<std::size_t>(i)] = {static_cast<png_byte>(i),
                                                    static_cast<png_byte>(255 - i),
                                                    static_cast<png_byte>(i / 2)};
        png_set_PLTE(png, info, palette.data(), 256);
    }
    png_write_info(png, info);
    const std::size_t rowBytes = image.rows.size() / static_cast<std::size_t>(image.height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < image.height; ++y)
        rows.push_back(const_cast<png_bytep>(image.rows.data()) +
                       static_cast<std::size_t>(y) * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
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
