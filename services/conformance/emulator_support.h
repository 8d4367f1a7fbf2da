// What the emulator conformance tests share: setting OSKELIN_EMULATOR in this
// process, a host callback that keeps what it received, the documented
// patterns drawn here from their definitions (docs/services.md; the
// counter's glyphs are defined here) so that a stand-in's frames can be
// compared byte for byte, and small file fixtures.
// Everything here goes through the library and the settings only, so the
// same tests hold for either stand-in.
#pragma once

#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN // no winsock.h, whose shutdown() is not the library's
#  include <windows.h>
#  include <tlhelp32.h>
#endif

namespace emulator {

// Sets the variable for this process, as a user's environment does; empty
// unsets it. On Windows both the C runtime's copy and the process's own.
inline void setSettings(const std::string &text)
{
#if defined(_WIN32)
    SetEnvironmentVariableA("OSKELIN_EMULATOR", text.empty() ? nullptr : text.c_str());
    _putenv_s("OSKELIN_EMULATOR", text.c_str()); // "" removes it
#else
    if (text.empty())
        unsetenv("OSKELIN_EMULATOR");
    else
        setenv("OSKELIN_EMULATOR", text.c_str(), 1);
#endif
}

// The threads of this process now; nullopt where that cannot be counted.
inline std::optional<std::size_t> threadCount()
{
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::nullopt;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
#else
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
         !error && task != end; task.increment(error))
        ++count;
    if (error)
        return std::nullopt;
    return count;
#endif
}

struct Received {
    std::int32_t length, width, height, bits;
    bool data;               // not null
    std::uint32_t head;      // bytes 0..3 as little-endian (0 for a shorter frame)
    double seconds;          // arrival, from the first frame
    std::vector<char> bytes; // the first `keptBytes` frames only
};

// The host callback: every frame's format, its first four bytes and its
// arrival time (the first 200000), and the bytes of the first frames.
struct Host {
    static inline std::size_t keptBytes = 64;

    static void DUNVARRE_CALL callback(char *data, std::int32_t length, std::int32_t width,
                                       std::int32_t height, std::int32_t bits)
    {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(mutex);
        if (frames.empty())
            first = now;
        if (frames.size() < 200000) {
            Received frame{length,
                           width,
                           height,
                           bits,
                           data != nullptr,
                           0,
                           std::chrono::duration<double>(now - first).count(),
                           {}};
            if (data == nullptr)
                length = 0; // a broken frame on purpose: nothing to read
            if (length >= 4)
                frame.head = static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 8 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(data[3])) << 24;
            if (frames.size() < keptBytes)
                frame.bytes.assign(data, data + length);
            frames.push_back(std::move(frame));
        }
    }

    static void clear()
    {
        const std::lock_guard lock(mutex);
        frames.clear();
    }

    static std::size_t count()
    {
        const std::lock_guard lock(mutex);
        return frames.size();
    }

    static std::vector<Received> received()
    {
        const std::lock_guard lock(mutex);
        return frames;
    }

    static bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return eventually([n] { return count() >= n; }, timeout);
    }

    static inline std::mutex mutex;
    static inline std::vector<Received> frames;
    static inline std::chrono::steady_clock::time_point first;
};

// Each test starts with the variable unset and a fresh service, and leaves
// them so.
class EmulatorTest : public ServiceTest {
protected:
    void SetUp() override
    {
        setSettings("");
        ServiceTest::SetUp();
        Host::clear();
        Host::keptBytes = 64;
    }
    void TearDown() override
    {
        setSettings("");
        ServiceTest::TearDown();
        Host::clear();
    }

    // A host starting capture under `settings`: the callback, init, startCapture.
    void start(const std::string &settings)
    {
        setSettings(settings);
        setFrameArrivedCallback(Host::callback);
        ASSERT_EQ(init(), 1) << settings;
        startCapture();
    }

    // start(), then the first `n` frames, then stopCapture().
    std::vector<Received> capture(const std::string &settings, std::size_t n)
    {
        start(settings);
        const bool arrived = Host::waitFor(n);
        stopCapture();
        EXPECT_TRUE(arrived) << settings << ": " << Host::count() << " of " << n << " frames";
        std::vector<Received> frames = Host::received();
        if (frames.size() > n)
            frames.resize(n);
        return frames;
    }

    // Two runs under `settings`, whose delivery ends by itself after `n`
    // frames each (replay once, stop-after): start, `n` frames, nothing more
    // for a while, stop; once more. Every frame received.
    std::vector<Received> twoRunsEndingAfter(const std::string &settings, std::size_t n)
    {
        start(settings);
        for (std::size_t run = 1; run <= 2; ++run) {
            if (run == 2)
                startCapture();
            EXPECT_TRUE(Host::waitFor(run * n)) << "run " << run;
            expectNoFrameWithin(std::chrono::milliseconds(300), "after the end of its frames");
            stopCapture();
        }
        return Host::received();
    }

    // Nothing arrives within `quiet` (a capture that never started or stopped).
    static void expectNoFrameWithin(std::chrono::milliseconds quiet, const std::string &what)
    {
        const std::size_t before = Host::count();
        std::this_thread::sleep_for(quiet);
        EXPECT_EQ(Host::count(), before) << what;
    }
};

// `message` is the one line the settings' reader writes about a bad
// setting: "oskelin emulator: <key or file>: <what is wrong>\n", naming one
// of `subjects` (keys, or ends of paths, separated by '|').
inline void expectOneLineNaming(const std::string &message, const std::string &subjects)
{
    const std::string start = "oskelin emulator: ";
    ASSERT_EQ(message.rfind(start, 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(message.back(), '\n') << message;
    const std::size_t colon = message.find(": ", start.size());
    ASSERT_NE(colon, std::string::npos) << message;
    const std::string named = message.substr(start.size(), colon - start.size());
    bool matches = false;
    for (std::size_t from = 0; from <= subjects.size();) {
        const std::size_t bar = std::min(subjects.find('|', from), subjects.size());
        const std::string subject = subjects.substr(from, bar - from);
        matches |= named.size() >= subject.size() &&
                   named.compare(named.size() - subject.size(), subject.size(), subject) == 0;
        from = bar + 1;
    }
    EXPECT_TRUE(matches) << "names '" << named << "', not " << subjects;
    EXPECT_GT(message.size(), colon + 3) << "says nothing of what is wrong: " << message;
}

// The documented patterns, drawn from their definitions.
inline std::size_t bytesPerPixel(int bits)
{
    return static_cast<std::size_t>(bits / 8);
}

inline std::size_t pixels(int width, int height)
{
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Writes one pixel of RGB `rgb` in `bits`; grey from the documented luma.
inline void putPixel(char *out, int bits, std::array<unsigned, 3> rgb)
{
    const unsigned grey = (77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) >> 8;
    switch (bits) {
    case 8: out[0] = static_cast<char>(grey); return;
    case 16:
        out[0] = static_cast<char>(grey * 257 & 0xff);
        out[1] = static_cast<char>(grey * 257 >> 8);
        return;
    default:
        for (std::size_t i = 0; i < 3; ++i)
            out[i] = static_cast<char>(rgb[i]);
        if (bits == 32)
            out[3] = static_cast<char>(255);
    }
}

inline std::vector<char> solidFrame(int width, int height, int bits, std::array<unsigned, 3> rgb)
{
    std::vector<char> frame(pixels(width, height) * bytesPerPixel(bits));
    for (std::size_t i = 0; i < frame.size(); i += bytesPerPixel(bits))
        putPixel(&frame[i], bits, rgb);
    return frame;
}

inline std::vector<char> gradientFrame(int width, int height, int bits)
{
    const std::size_t pixel = bytesPerPixel(bits);
    const auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
    std::vector<char> frame(pixels(width, height) * pixel);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            char *out = &frame[(std::size_t{y} * w + x) * pixel];
            const unsigned r = w == 1 ? 0 : x * 255 / (w - 1);
            const unsigned g = h == 1 ? 0 : y * 255 / (h - 1);
            if (bits == 8) {
                out[0] = static_cast<char>(r);
            } else if (bits == 16) {
                const unsigned v = w == 1 ? 0 : x * 65535u / (w - 1);
                out[0] = static_cast<char>(v & 0xff);
                out[1] = static_cast<char>(v >> 8);
            } else {
                out[0] = static_cast<char>(r);
                out[1] = static_cast<char>(g);
                out[2] = static_cast<char>(255 - r);
                if (bits == 32)
                    out[3] = static_cast<char>(255);
            }
        }
    return frame;
}

// The frame counter's 3x5 glyphs, row by row, 1 = black.
inline constexpr const char *glyphs[10] = {
    "111101101101111", "010110010010111", "111001111100111", "111001111001111", "101101111001001",
    "111100111001111", "111100111101111", "111001001001001", "111101111101111", "111101111001111"};

inline std::vector<char> counterFrame(int width, int height, int bits, std::uint32_t n)
{
    const std::size_t pixel = bytesPerPixel(bits);
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<char> frame(w * h * pixel, static_cast<char>(255));
    const std::string digits = std::to_string(n);
    // The number fits: 6s rows of the height, 4s columns of the width a digit.
    const std::size_t s = std::max<std::size_t>(1, std::min(h / 15, w / (4 * digits.size())));
    for (std::size_t i = 0; i < digits.size(); ++i)
        for (std::size_t row = 0; row < 5 * s; ++row)
            for (std::size_t column = 0; column < 3 * s; ++column) {
                const std::size_t x = s + i * 4 * s + column, y = s + row;
                const char *glyph = glyphs[digits[i] - '0'];
                if (x >= w || y >= h || glyph[(row / s) * 3 + column / s] != '1')
                    continue;
                char *out = &frame[(y * w + x) * pixel];
                for (std::size_t b = 0; b < pixel; ++b)
                    out[b] = bits == 32 && b == 3 ? static_cast<char>(255) : 0;
            }
    for (std::size_t b = 0; b < 4; ++b)
        frame[b] = static_cast<char>(n >> (8 * b) & 0xff);
    return frame;
}

// A file of `bytes` at `path` (created or replaced).
inline void writeFile(const std::filesystem::path &path, const std::vector<char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory of this test's own, emptied first, relative to the working
// directory (which under Wine is a path both sides can read).
inline std::filesystem::path scratch(const std::string &name)
{
    const std::filesystem::path dir = std::filesystem::path("emulator-fixtures") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The path as the settings carry it, with forward slashes.
inline std::string settingsPath(const std::filesystem::path &path)
{
    return path.generic_string();
}

} // namespace emulator
