// A Windows host as users write one: Dunvarre.dll loaded at run time with
// LoadLibrary, the five functions found with GetProcAddress by name and by
// ordinal, and a __cdecl frame callback. Frames come through the native
// service: first a table of values handed over one by one, then 100,000
// frames of unpaced capture. A calling-convention mismatch between the
// service, the relay and the callback moves the stack pointer by the five
// arguments at every frame, which shows up here as a crash or as the
// callback's stack position drifting.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "dunvarre.h"
#include "dunvarre_export_list.h"

#include <vantel/oskelin_control.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <type_traits>

namespace control = vantel::control;

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "loader_host: %s\n", what);
        ++failures;
    }
}

struct Frame {
    char *data;
    std::int32_t length, width, height, bits;
    bool operator==(const Frame &) const = default;
};

// Written by the callback on the service's thread, read once capture stopped.
Frame lastFrame{};
std::atomic<std::uint64_t> frames{0};
std::uintptr_t firstStackPosition = 0;
std::uint64_t stackDrifts = 0;
std::uint64_t unexpectedFrames = 0;
Frame expectedFrame{};
bool capturing = false;

void __cdecl onFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                     std::int32_t bits)
{
    const Frame frame{data, length, width, height, bits};
    lastFrame = frame;
    if (capturing) {
        volatile char marker = 0;
        const auto position = reinterpret_cast<std::uintptr_t>(&marker);
        if (firstStackPosition == 0)
            firstStackPosition = position;
        else if (position != firstStackPosition)
            ++stackDrifts;
        if (!(frame.length == expectedFrame.length && frame.width == expectedFrame.width &&
              frame.height == expectedFrame.height && frame.bits == expectedFrame.bits &&
              frame.data != nullptr))
            ++unexpectedFrames;
    }
    frames.fetch_add(1, std::memory_order_release);
}
static_assert(std::is_same_v<decltype(&onFrame), FrameArrivedCallback>);

template <typename Function>
Function as(FARPROC found)
{
    // Through void(*)(): the generic function pointer type, so the cast to
    // the real type is a plain reinterpretation.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

} // namespace

int main()
{
    HMODULE library = LoadLibraryA("Dunvarre.dll");
    if (library == nullptr) {
        std::fprintf(stderr, "loader_host: cannot load Dunvarre.dll (error %lu)\n", GetLastError());
        return 1;
    }

    // By name and by ordinal: the same functions as the export list's, and
    // nothing at the ordinals around them.
#define DUNVARRE_EXPORT_NAME(ordinal, name) #name,
    const char *const names[] = {DUNVARRE_FOR_EACH_EXPORT(DUNVARRE_EXPORT_NAME)};
    FARPROC exports[DUNVARRE_EXPORT_COUNT + 1] = {};
    for (WORD ordinal = 1; ordinal <= DUNVARRE_EXPORT_COUNT; ++ordinal) {
        const FARPROC byName = GetProcAddress(library, names[ordinal - 1]);
        const FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
        check(byName != nullptr, names[ordinal - 1]);
        check(byName == byOrdinal, "an ordinal does not match its name");
        exports[ordinal] = byOrdinal;
    }
    check(GetProcAddress(library, MAKEINTRESOURCEA(DUNVARRE_EXPORT_COUNT + 1)) == nullptr,
          "something exported after the last ordinal");
    check(GetProcAddress(library, "processFrame") == nullptr, "the relay is exported");
    if (failures != 0)
        return 1;
        // Each function at its own ordinal.
#define DUNVARRE_EXPORT_ORDINAL(ordinal, name) name##Ordinal = ordinal,
    enum : WORD { DUNVARRE_FOR_EACH_EXPORT(DUNVARRE_EXPORT_ORDINAL) };
    const auto init = as<DunvarreInitFunction>(exports[initOrdinal]);
    const auto setFrameArrivedCallback =
        as<DunvarreSetFrameArrivedCallbackFunction>(exports[setFrameArrivedCallbackOrdinal]);
    const auto shutdown = as<DunvarreShutdownFunction>(exports[shutdownOrdinal]);
    const auto startCapture = as<DunvarreStartCaptureFunction>(exports[startCaptureOrdinal]);
    const auto stopCapture = as<DunvarreStopCaptureFunction>(exports[stopCaptureOrdinal]);

    setFrameArrivedCallback(onFrame);
    check(init() == 1, "init returned 0");

    // Every value unchanged, on the calling thread.
    static char pixels[16];
    const Frame table[] = {
        {pixels, 16, 4, 1, 32},      {nullptr, 0, 0, 0, 0},
        {pixels, -1, -2, -3, -4},    {pixels + 3, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN},
        {nullptr, 16, 640, 480, 24},
    };
    for (const Frame &frame : table) {
        lastFrame = {};
        check(
            control::deliverFrame(frame.data, frame.length, frame.width, frame.height, frame.bits),
            "the service has no registered relay");
        check(lastFrame == frame, "a frame's values changed on the way");
    }

    // 100,000 frames of unpaced capture on the service's thread.
    constexpr std::uint64_t captureFrames = 100000;
    expectedFrame = {nullptr, 640 * 480 * 3, 640, 480, 24};
    frames = 0;
    capturing = true;
    control::setFrameRate(0);
    const std::uint64_t deliveredBefore = control::framesDelivered();
    const auto started = std::chrono::steady_clock::now();
    startCapture();
    while (frames.load(std::memory_order_acquire) < captureFrames &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopCapture();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const std::uint64_t received = frames.load(std::memory_order_acquire);

    check(received >= captureFrames, "fewer than 100,000 frames arrived within 60 s");
    check(received == control::framesDelivered() - deliveredBefore,
          "not every delivered frame reached the callback");
    check(lastFrame.data != nullptr && lastFrame.length == expectedFrame.length &&
              lastFrame.width == expectedFrame.width && lastFrame.height == expectedFrame.height &&
              lastFrame.bits == expectedFrame.bits,
          "the last frame's values changed on the way");
    check(unexpectedFrames == 0, "some frames' values changed on the way");
    check(stackDrifts == 0, "the callback's stack position moved between frames");

    // The host goes on: the service is shut down and the library freed (it
    // stays mapped: init pinned it).
    shutdown();
    check(!control::deliverFrame(nullptr, 0, 0, 0, 0),
          "the relay is still registered after shutdown");
    check(FreeLibrary(library) != 0, "FreeLibrary failed");

    std::printf("loader_host: %llu frames in %lld ms (%.0f frames/s), %s\n",
                static_cast<unsigned long long>(received), static_cast<long long>(elapsed.count()),
                1000.0 * static_cast<double>(received) / static_cast<double>(elapsed.count() + 1),
                failures == 0 ? "all checks passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
