// A stretch of a file read through a window on the stack, for checks that
// read a structure piece by piece (the metadata's tables and heaps, a
// method's code): most reads then cost no system call. Every read stays
// within the stretch. Allocates nothing.
#pragma once

#include "assembly_headers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dunvarre::managed {

inline std::uint32_t littleEndian(const unsigned char *bytes, std::size_t length)
{
    std::uint32_t value = 0;
    for (std::size_t index = length; index > 0; --index)
        value = value << 8 | bytes[index - 1];
    return value;
}

// `size` bytes from `start` of a file.
class Window {
public:
    Window(void *file, std::uint64_t start, std::uint32_t size, ReadAt readAt)
        : file_(file), start_(start), size_(size), readAt_(readAt)
    {
    }

    // `length` (at most 8) bytes at `at` of the stretch as a little-endian
    // number, of which the first 4 count.
    bool number(std::uint32_t at, std::size_t length, std::uint32_t &value)
    {
        unsigned char bytes[8];
        if (!read(at, bytes, length))
            return false;
        value = littleEndian(bytes, std::min<std::size_t>(length, 4));
        return true;
    }

    std::uint32_t size() const { return size_; }

    // `length` bytes at `at` of the stretch, at most the window's size.
    bool read(std::uint32_t at, unsigned char *into, std::size_t length)
    {
        if (at > size_ || length > size_ - at || length > sizeof bytes_)
            return false;
        if (at < loadedAt_ || at + length > loadedAt_ + loaded_) {
            loadedAt_ = at;
            loaded_ =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof bytes_, size_ - at));
            if (!readAt_(file_, start_ + at, bytes_, loaded_)) {
                loaded_ = 0;
                return false;
            }
        }
        std::memcpy(into, bytes_ + (at - loadedAt_), length);
        return true;
    }

private:
    void *file_;
    std::uint64_t start_;
    std::uint32_t size_;
    ReadAt readAt_;
    std::uint32_t loadedAt_ = 0;
    std::uint32_t loaded_ = 0;
    unsigned char bytes_[2048];
};

} // namespace dunvarre::managed
