// decodePng() with libpng. libpng reports errors by longjmp: the function
// that calls it keeps no object with a destructor alive across the setjmp,
// and its errors and warnings go to the reading, never to standard error.
#include "png_image.h"

#include "emulator_settings.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>

namespace vantel::emulator {
namespace {

struct Reading {
    const std::vector<char> *file = nullptr;
    std::size_t at = 0;
    char error[200] = "not a valid PNG image";
    std::vector<char> *pixels = nullptr;
    control::FrameFormat format;
    const char *refused = nullptr; // a valid image of a kind not taken
};

void readBytes(png_structp png, png_bytep out, png_size_t count)
{
    auto &reading = *static_cast<Reading *>(png_get_io_ptr(png));
    if (count > reading.file->size() - reading.at)
        png_error(png, "the file ends inside the image");
    std::memcpy(out, reading.file->data() + reading.at, count);
    reading.at += count;
}

void onError(png_structp png, png_const_charp message)
{
    auto &reading = *static_cast<Reading *>(png_get_error_ptr(png));
    std::snprintf(reading.error, sizeof reading.error, "not a valid PNG image: %s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp)
{
}

// Decodes into reading.pixels; false on an error (reading.error says it) or
// an image of a kind not taken (reading.refused).
bool decode(Reading &reading)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, onError, onWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reading, readBytes);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    int bits = 0;
    if (colourType == PNG_COLOR_TYPE_GRAY && (depth == 8 || depth == 16))
        bits = depth;
    else if (colourType == PNG_COLOR_TYPE_RGB && depth == 8)
        bits = 24;
    else if (colourType == PNG_COLOR_TYPE_RGB_ALPHA && depth == 8)
        bits = 32;
    const std::uint64_t rowBytes = std::uint64_t{width} * static_cast<unsigned>(bits / 8);
    if (bits == 0)
        reading.refused = "not grey 8 or 16 bits, RGB 8 bits or RGBA 8 bits";
    else if (interlace != PNG_INTERLACE_NONE)
        reading.refused = "interlaced";
    else if (rowBytes * height > std::numeric_limits<std::int32_t>::max())
        reading.refused = "larger than a 32-bit frame length";
    if (reading.refused != nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (depth == 16)
        png_set_swap(png); // little-endian samples
    reading.format = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), bits};
    reading.pixels->resize(static_cast<std::size_t>(rowBytes * height));
    for (png_uint_32 y = 0; y < height; ++y)
        png_read_row(png, reinterpret_cast<png_bytep>(reading.pixels->data() + y * rowBytes),
                     nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

std::vector<char> decodePng(const std::string &path, const std::vector<char> &file,
                            control::FrameFormat &format)
{
    std::vector<char> pixels;
    Reading reading;
    reading.file = &file;
    reading.pixels = &pixels;
    if (!decode(reading))
        throw SettingsError(path, reading.refused != nullptr
                                      ? std::string("a PNG image of a kind not replayed: ") +
                                            reading.refused
                                      : std::string(reading.error));
    format = reading.format;
    return pixels;
}

} // namespace vantel::emulator
