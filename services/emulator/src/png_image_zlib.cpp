// decodePng() over zlib, where the target has zlib but no libpng (mingw-w64
// on Debian): the chunks are read and checked (order, lengths, the CRC of
// each critical one), the image data inflated by zlib (which checks its own
// sum), and the rows unfiltered. The kinds taken and refused, and their
// messages, are those of the libpng build (png_image.cpp).
#include "png_image.h"

#include "emulator_settings.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace vantel::emulator {
namespace {

constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// A damaged image: the message follows "not a valid PNG image: ".
struct Invalid {
    const char *what;
};
// A valid image of a kind not replayed: the message follows "a PNG image of
// a kind not replayed: ".
struct Refused {
    const char *what;
};

std::uint32_t bigEndian(const unsigned char *at)
{
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct Header {
    std::uint32_t width = 0, height = 0;
    int bits = 0;
};

Header header(const unsigned char *at)
{
    Header image{bigEndian(at), bigEndian(at + 4), 0};
    const int depth = at[8], colourType = at[9];
    if (image.width == 0 || image.height == 0 || image.width > 0x7fffffffu ||
        image.height > 0x7fffffffu)
        throw Invalid{"the width or height is out of range"};
    if (at[10] != 0 || at[11] != 0)
        throw Invalid{"unknown compression or filter method"};
    if (colourType == 0 && (depth == 8 || depth == 16))
        image.bits = depth;
    else if (colourType == 2 && depth == 8)
        image.bits = 24;
    else if (colourType == 6 && depth == 8)
        image.bits = 32;
    else
        throw Refused{"not grey 8 or 16 bits, RGB 8 bits or RGBA 8 bits"};
    if (at[12] != 0)
        throw Refused{"interlaced"};
    if (std::uint64_t{image.width} * static_cast<unsigned>(image.bits / 8) * image.height >
        std::numeric_limits<std::int32_t>::max())
        throw Refused{"larger than a 32-bit frame length"};
    return image;
}

// The filtered rows (each with its filter byte first), inflated whole.
std::vector<unsigned char> inflated(const std::vector<unsigned char> &compressed,
                                    std::size_t expected)
{
    std::vector<unsigned char> rows(expected);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        throw Invalid{"zlib could not start"};
    stream.next_in = const_cast<unsigned char *>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = rows.data();
    stream.avail_out = static_cast<uInt>(rows.size());
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t got = rows.size() - stream.avail_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || got != expected)
        throw Invalid{result == Z_STREAM_END || result == Z_BUF_ERROR
                          ? "the image data is not the image's size"
                          : "the image data is damaged"};
    return rows;
}

// The image's pixels, rows top to bottom, 16-bit samples little-endian.
std::vector<char> decode(const std::vector<char> &file, control::FrameFormat &format)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    const std::size_t size = file.size();
    if (size < sizeof signature || std::memcmp(bytes, signature, sizeof signature) != 0)
        throw Invalid{"not a PNG signature"};
    Header image;
    std::vector<unsigned char> compressed;
    bool dataSeen = false, dataDone = false;
    for (std::size_t at = sizeof signature;;) {
        if (size - at < 12)
            throw Invalid{"the file ends inside the image"};
        const std::uint32_t length = bigEndian(bytes + at);
        if (length > size - at - 12)
            throw Invalid{"the file ends inside the image"};
        const unsigned char *type = bytes + at + 4, *data = bytes + at + 8;
        const bool critical = (type[0] & 0x20) == 0;
        if (critical && crc32(0, type, static_cast<uInt>(length) + 4) != bigEndian(data + length))
            throw Invalid{"a chunk's CRC is wrong"};
        const auto is = [&](const char *name) { return std::memcmp(type, name, 4) == 0; };
        if (image.bits == 0 && !is("IHDR"))
            throw Invalid{"it does not begin with IHDR"};
        if (dataSeen && !is("IDAT"))
            dataDone = true;
        if (is("IHDR")) {
            if (image.bits != 0 || length != 13)
                throw Invalid{"a malformed IHDR"};
            image = header(data);
        } else if (is("IDAT")) {
            if (dataDone)
                throw Invalid{"the IDAT chunks are not together"};
            compressed.insert(compressed.end(), data, data + length);
            dataSeen = true;
        } else if (is("IEND")) {
            break;
        } else if (critical && !is("PLTE")) { // a suggested palette of an RGB image: not needed
            throw Invalid{"an unknown critical chunk"};
        }
        at += std::size_t{length} + 12;
    }
    if (!dataSeen)
        throw Invalid{"no image data"};
    const std::size_t pixel = static_cast<std::size_t>(image.bits / 8);
    const std::size_t rowBytes = image.width * pixel, stride = rowBytes + 1;
    std::vector<unsigned char> rows = inflated(compressed, stride * image.height);
    std::vector<char> pixels(rowBytes * image.height);
    for (std::size_t y = 0; y < image.height; ++y) {
        unsigned char *row = rows.data() + y * stride + 1;
        const unsigned char *above = y > 0 ? row - stride : nullptr;
        const unsigned char filter = row[-1];
        if (filter > 4)
            throw Invalid{"an unknown filter type"};
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= pixel ? row[i - pixel] : 0;
            const int b = above != nullptr ? above[i] : 0;
            const int c = above != nullptr && i >= pixel ? above[i - pixel] : 0;
            const int predicted = filter == 0   ? 0
                                  : filter == 1 ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                                : paeth(a, b, c);
            row[i] = static_cast<unsigned char>(row[i] + predicted);
        }
        char *out = pixels.data() + y * rowBytes;
        std::memcpy(out, row, rowBytes);
        if (image.bits == 16) // PNG's samples are big-endian, the frame's little-endian
            for (std::size_t i = 0; i + 1 < rowBytes; i += 2)
                std::swap(out[i], out[i + 1]);
    }
    format = {static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height),
              image.bits};
    return pixels;
}

} // namespace

std::vector<char> decodePng(const std::string &path, const std::vector<char> &file,
                            control::FrameFormat &format)
{
    try {
        return decode(file, format);
    } catch (const Invalid &invalid) {
        throw SettingsError(path, std::string("not a valid PNG image: ") + invalid.what);
    } catch (const Refused &refused) {
        throw SettingsError(path,
                            std::string("a PNG image of a kind not replayed: ") + refused.what);
    }
}

} // namespace vantel::emulator
