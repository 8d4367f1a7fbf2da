// PNG images for the emulator's png replay: one image, decoded to a frame.
#pragma once

#include <vantel/oskelin_control.h>

#include <string>
#include <vector>

namespace vantel::emulator {

// The pixels of the PNG image `file` (read from `path`), rows top to bottom:
// grey 8 bits (bits 8), grey 16 bits (bits 16, little-endian), RGB 8 bits
// (24) or RGBA 8 bits (32); `format` gets its size and bits. Any other image
// (palette, grey with alpha, 16-bit colour, below 8 bits, interlaced, not a
// PNG, damaged) throws SettingsError naming `path`. One decoder per build:
// libpng's (png_image.cpp), or where the target has none a small one over
// zlib (png_image_zlib.cpp).
std::vector<char> decodePng(const std::string &path, const std::vector<char> &file,
                            control::FrameFormat &format);

} // namespace vantel::emulator
