#include "emulated_frames.h"

#include "test_pattern.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vantel::emulator {
namespace {

using control::FrameFormat;

class Bars final : public FrameSource {
public:
    explicit Bars(FrameFormat format) : format_(format), pattern_(format) {}
    std::optional<FrameView> frame(std::uint64_t n) override
    {
        return FrameView{pattern_.frame(n), pattern_.length(), format_};
    }

private:
    FrameFormat format_;
    TestPattern pattern_;
};

class Still final : public FrameSource {
public:
    Still(FrameFormat format, Pattern pattern, Rgb colour)
        : format_(format), pixels_(static_cast<std::size_t>(frameLength(format)))
    {
        const std::size_t bytes = pixelBytes(format);
        const auto w = static_cast<unsigned>(format.width),
                   h = static_cast<unsigned>(format.height);
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                char *out = pixels_.data() + (std::size_t{y} * w + x) * bytes;
                if (pattern == Pattern::solid) {
                    writePixel(out, bytes, colour);
                    continue;
                }
                // The gradient: R across, G down, B = 255 - R; grey across.
                const auto across = [&](unsigned top) {
                    return w == 1 ? 0u : static_cast<unsigned>(std::uint64_t{x} * top / (w - 1));
                };
                const unsigned r = across(255), g = h == 1 ? 0 : y * 255 / (h - 1);
                if (bytes <= 2) {
                    const unsigned grey = bytes == 1 ? r : across(65535);
                    out[0] = static_cast<char>(grey & 0xff);
                    if (bytes == 2)
                        out[1] = static_cast<char>(grey >> 8);
                } else {
                    writePixel(out, bytes,
                               {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                static_cast<unsigned char>(255 - r)});
                }
            }
    }
    std::optional<FrameView> frame(std::uint64_t) override
    {
        return FrameView{pixels_.data(), static_cast<std::int32_t>(pixels_.size()), format_};
    }

private:
    FrameFormat format_;
    std::vector<char> pixels_;
};

// The counter: white, the frame number in black 3x5 digits from (s, s),
// scaled by s = height / 15, or less where the number would run off the
// right edge (4s columns a digit), at least 1; bytes 0..3 the number as
// little-endian. Between frames only the glyph cells that change are
// painted again.
class Counter final : public FrameSource {
public:
    explicit Counter(FrameFormat format)
        : format_(format), bytes_(pixelBytes(format)),
          pixels_(static_cast<std::size_t>(frameLength(format)), static_cast<char>(255))
    {
    }

    std::optional<FrameView> frame(std::uint64_t n) override
    {
        const auto number = static_cast<std::uint32_t>(n);
        const std::string digits = std::to_string(number);
        const std::size_t scale = std::max<std::size_t>(
            1, std::min(static_cast<std::size_t>(format_.height) / 15,
                        static_cast<std::size_t>(format_.width) / (4 * digits.size())));
        // Where bytes 0..3 reach into the rows of the digits, no cell can be
        // trusted to be as painted: such frames (of a few bytes a row) are
        // painted whole each time, as is a frame whose scale changed.
        if (scale != scale_ || scale * rowBytes() < 4) {
            scale_ = scale;
            std::fill(pixels_.begin(), pixels_.end(), static_cast<char>(255));
            drawn_.clear();
        }
        for (std::size_t i = 0; i < std::max(digits.size(), drawn_.size()); ++i) {
            const char *before = i < drawn_.size() ? glyph(drawn_[i]) : blank;
            const char *now = i < digits.size() ? glyph(digits[i]) : blank;
            for (std::size_t cell = 0; cell < 15; ++cell)
                if (before[cell] != now[cell])
                    paintCell(i, cell / 3, cell % 3, now[cell] == '1');
        }
        drawn_ = digits;
        for (std::size_t b = 0; b < 4; ++b)
            pixels_[b] = static_cast<char>(number >> (8 * b) & 0xff);
        return FrameView{pixels_.data(), static_cast<std::int32_t>(pixels_.size()), format_};
    }

private:
    static constexpr const char *blank = "000000000000000";
    static const char *glyph(char digit)
    {
        static constexpr const char *glyphs[10] = {
            "111101101101111", "010110010010111", "111001111100111", "111001111001111",
            "101101111001001", "111100111001111", "111100111101111", "111001001001001",
            "111101111101111", "111101111001111"};
        return glyphs[digit - '0'];
    }

    std::size_t rowBytes() const { return static_cast<std::size_t>(format_.width) * bytes_; }

    // Glyph cell (`row`, `column`) of digit `digit`: s x s pixels, cut at the
    // frame's edges; black is 0 in every byte but a 32-bit pixel's fourth.
    void paintCell(std::size_t digit, std::size_t row, std::size_t column, bool black)
    {
        const auto width = static_cast<std::size_t>(format_.width);
        const auto height = static_cast<std::size_t>(format_.height);
        const std::size_t left = scale_ + digit * 4 * scale_ + column * scale_;
        const std::size_t top = scale_ + row * scale_;
        if (left >= width || top >= height)
            return;
        const std::size_t right = std::min(left + scale_, width);
        const std::size_t bottom = std::min(top + scale_, height);
        char pixel[8] = {};
        for (std::size_t b = 0; b < bytes_ && b < sizeof pixel; ++b)
            pixel[b] = static_cast<char>(black && !(format_.bits == 32 && b == 3) ? 0 : 255);
        for (std::size_t y = top; y < bottom; ++y) {
            char *out = pixels_.data() + y * rowBytes() + left * bytes_;
            for (std::size_t x = left; x < right; ++x, out += bytes_)
                if (bytes_ <= sizeof pixel)
                    std::copy(pixel, pixel + bytes_, out);
                else
                    std::fill(out, out + bytes_, black ? '\0' : static_cast<char>(255));
        }
    }

    FrameFormat format_;
    std::size_t bytes_;
    std::size_t scale_ = 0; // of the digits the buffer shows
    std::vector<char> pixels_;
    std::string drawn_; // the digits the buffer shows
};

class Replayed final : public FrameSource {
public:
    Replayed(std::shared_ptr<const Replay> replay, bool loop)
        : replay_(std::move(replay)), loop_(loop)
    {
    }
    std::optional<FrameView> frame(std::uint64_t n) override
    {
        const std::size_t count = replay_->frames.size();
        if (!loop_ && n >= count)
            return std::nullopt;
        const ReplayFrame &frame = replay_->frames[static_cast<std::size_t>(n % count)];
        return FrameView{frame.data, frame.length, frame.format};
    }

private:
    std::shared_ptr<const Replay> replay_;
    bool loop_;
};

// Frames 0..N-1 from the full geometry, N..2N-1 from the half one, and so on.
class Resizing final : public FrameSource {
public:
    Resizing(std::unique_ptr<FrameSource> full, std::unique_ptr<FrameSource> half,
             std::uint32_t every)
        : full_(std::move(full)), half_(std::move(half)), every_(every)
    {
    }
    std::optional<FrameView> frame(std::uint64_t n) override
    {
        return (n / every_ % 2 == 0 ? *full_ : *half_).frame(n);
    }

private:
    std::unique_ptr<FrameSource> full_, half_;
    std::uint32_t every_;
};

std::unique_ptr<FrameSource> patternSource(const Emulation &emulation, FrameFormat format)
{
    switch (emulation.pattern) {
    case Pattern::counter: return std::make_unique<Counter>(format);
    case Pattern::gradient:
    case Pattern::solid:
        return std::make_unique<Still>(format, emulation.pattern, emulation.colour);
    case Pattern::bars: break;
    }
    return std::make_unique<Bars>(format);
}

} // namespace

std::unique_ptr<FrameSource> makeSource(const Emulation &emulation)
{
    if (emulation.replay)
        return std::make_unique<Replayed>(emulation.replay, emulation.loop);
    auto full = patternSource(emulation, emulation.format);
    if (emulation.resizeEvery == 0)
        return full;
    return std::make_unique<Resizing>(
        std::move(full), patternSource(emulation, halved(emulation.format)), emulation.resizeEvery);
}

bool sameFrames(const Emulation &a, const Emulation &b)
{
    if (a.replay || b.replay)
        return a.replay == b.replay && a.loop == b.loop;
    return a.format.width == b.format.width && a.format.height == b.format.height &&
           a.format.bits == b.format.bits && a.pattern == b.pattern && a.colour == b.colour &&
           a.resizeEvery == b.resizeEvery;
}

} // namespace vantel::emulator
