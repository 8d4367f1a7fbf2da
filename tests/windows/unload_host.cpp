// A Windows host that unloads Dunvarre.dll with FreeLibrary, as hosts do
// that load a plug-in for a while.
//
//   dunvarre-unload-host <mode> <exit status>
//
//   free-while-capturing   FreeLibrary while frames stream: frames go on
//                          arriving for 2 s, the library is still found by
//                          name, and capture is stopped through it;
//   free-while-capturing-service-held
//                          the same, with the host holding the service DLL
//                          loaded itself, so that only Dunvarre.dll could go;
//   cycles                 LoadLibrary, init, startCapture, a frame,
//                          stopCapture, FreeLibrary, over and over: after the
//                          first cycle the process must not grow;
//   free-after-start-without-init
//   free-after-failed-init FreeLibrary while the service's capture thread
//                          runs, capture having been started with no init,
//                          or after an init that returned 0: the library
//                          stays where it was, and an init through it then
//                          brings the frames of that same capture;
//   cycles-without-init    LoadLibrary, startCapture, stopCapture,
//                          FreeLibrary, over and over, no init: the process
//                          must not grow either.
//
// The host does not import either DLL, so nothing but the library itself
// keeps them mapped. Every check that fails ends the host with a status of
// 100 or more; success with <exit status>, which a crash cannot produce.
#include "status_host.h"

#include <psapi.h>

#include "dunvarre.h"

#include <vantel/oskelin_control.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

const char *const statusHost::name = "unload_host";

namespace {

using namespace std::chrono_literals;
using statusHost::fail;
using statusHost::find;

std::atomic<int> frames{0};

void DUNVARRE_CALL onFrame(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    frames.fetch_add(1, std::memory_order_relaxed);
}

struct Library {
    HMODULE module;
    DunvarreInitFunction init;
    DunvarreSetFrameArrivedCallbackFunction setFrameArrivedCallback;
    DunvarreStartCaptureFunction startCapture;
    DunvarreStopCaptureFunction stopCapture;
};

Library load()
{
    const HMODULE module = LoadLibraryW(L"Dunvarre.dll");
    if (module == nullptr)
        fail(100, "cannot load Dunvarre.dll");
    return {module, find<DunvarreInitFunction>(module, "init"),
            find<DunvarreSetFrameArrivedCallbackFunction>(module, "setFrameArrivedCallback"),
            find<DunvarreStartCaptureFunction>(module, "startCapture"),
            find<DunvarreStopCaptureFunction>(module, "stopCapture")};
}

// Makes the service's next setProcessFrameCallback fail, so that init()
// returns 0. Found by name in the service DLL that Dunvarre.dll loaded: the
// host holds no reference to it of its own.
void failNextRegistration()
{
    const HMODULE service = GetModuleHandleW(L"OskelinNative.dll");
    if (service == nullptr)
        fail(100, "OskelinNative.dll is not loaded");
    find<decltype(&vantel::control::failNext)>(service,
                                               "_ZN6vantel7control8failNextENS0_9OperationE")(
        vantel::control::Operation::setProcessFrameCallback);
}

// One capture: the callback set, init, start, at least one frame. The
// library stays loaded and capturing.
Library loadAndCapture()
{
    const Library library = load();
    library.setFrameArrivedCallback(onFrame);
    if (library.init() != 1)
        fail(101, "init returned 0");
    const int before = frames.load(std::memory_order_relaxed);
    library.startCapture();
    if (!statusHost::framesReach(frames, before + 1, 5s))
        fail(102, "no frame arrived");
    return library;
}

void freeWhileCapturing()
{
    const Library library = loadAndCapture();
    if (FreeLibrary(library.module) == 0)
        fail(103, "FreeLibrary failed");
    const int atFree = frames.load(std::memory_order_relaxed);
    std::this_thread::sleep_for(2s);
    const int after = frames.load(std::memory_order_relaxed) - atFree;
    std::printf("unload_host: %d frames in the 2 s after FreeLibrary\n", after);
    if (after == 0)
        fail(104, "no frames after FreeLibrary");

    // The library stayed where it was; the host reaches it again by name.
    const HMODULE again = GetModuleHandleW(L"Dunvarre.dll");
    if (again != library.module)
        fail(105, "Dunvarre.dll is no longer loaded at its place");
    find<DunvarreStopCaptureFunction>(again, "stopCapture")();
    const int atStop = frames.load(std::memory_order_relaxed);
    std::this_thread::sleep_for(100ms);
    if (frames.load(std::memory_order_relaxed) != atStop)
        fail(106, "frames after stopCapture");
}

enum class InitBeforeFree { none, failed };

void freeAfterStartWithoutInit(InitBeforeFree initBeforeFree)
{
    const Library library = load();
    library.setFrameArrivedCallback(onFrame);
    if (initBeforeFree == InitBeforeFree::failed) {
        failNextRegistration();
        if (library.init() != 0)
            fail(109, "init returned 1 although the service refused the relay");
    }
    library.startCapture();
    std::this_thread::sleep_for(100ms); // the capture thread runs, in the service DLL
    if (FreeLibrary(library.module) == 0)
        fail(103, "FreeLibrary failed");
    std::this_thread::sleep_for(1s);
    if (frames.load(std::memory_order_relaxed) != 0)
        fail(110, "frames arrived although the relay was never registered");

    // Still the same library, and the same capture: init alone brings frames.
    const Library again = load();
    if (again.module != library.module)
        fail(105, "Dunvarre.dll was unloaded and loaded anew");
    if (again.init() != 1)
        fail(101, "init returned 0");
    if (!statusHost::framesReach(frames, 1, 5s))
        fail(102, "no frame arrived from the capture started before FreeLibrary");
    again.stopCapture();
    if (FreeLibrary(again.module) == 0)
        fail(103, "FreeLibrary failed");
}

// The process's private bytes: its commit charge, which Windows reports as
// both PagefileUsage and PrivateUsage (Wine fills in the first only).
SIZE_T privateBytes()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == 0)
        fail(107, "GetProcessMemoryInfo failed");
    return counters.PagefileUsage;
}

// The private bytes once they hold still: the capture thread that the last
// stop let go may still be ending, its stack (about a megabyte under Wine)
// not yet released.
SIZE_T settledPrivateBytes()
{
    SIZE_T last = privateBytes();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        const SIZE_T now = privateBytes();
        if (now == last)
            break;
        last = now;
    }
    return last;
}

enum class CycleInit { init, none };

void cycles(CycleInit cycleInit)
{
    const auto cycle = [cycleInit] {
        const Library library = cycleInit == CycleInit::init ? loadAndCapture() : load();
        if (cycleInit == CycleInit::none) {
            library.setFrameArrivedCallback(onFrame);
            library.startCapture();
        }
        library.stopCapture();
        if (FreeLibrary(library.module) == 0)
            fail(103, "FreeLibrary failed");
    };
    // The first cycles load what stays: the DLLs, the service's thread and
    // frame buffer, the C runtime's own pools.
    for (int i = 0; i < 3; ++i)
        cycle();
    constexpr int measured = 20;
    const SIZE_T before = settledPrivateBytes();
    for (int i = 0; i < measured; ++i)
        cycle();
    const SIZE_T after = settledPrivateBytes();
    const long long perCycle =
        (static_cast<long long>(after) - static_cast<long long>(before)) / measured;
    std::printf("unload_host: private bytes %llu -> %llu over %d cycles, %lld per cycle\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                measured, perCycle);
    // A cycle that leaves the service behind leaves its frame buffers: about
    // 1.8 MB. A few pages per cycle is allocator noise.
    if (perCycle > 16384)
        fail(108, "the process grows with every load and unload");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail(100, "usage: dunvarre-unload-host <mode> <exit status>");
    const char *mode = argv[1];
    if (std::strcmp(mode, "free-while-capturing") == 0) {
        freeWhileCapturing();
    } else if (std::strcmp(mode, "free-while-capturing-service-held") == 0) {
        if (LoadLibraryW(L"OskelinNative.dll") == nullptr)
            fail(100, "cannot load OskelinNative.dll");
        freeWhileCapturing();
    } else if (std::strcmp(mode, "cycles") == 0) {
        cycles(CycleInit::init);
    } else if (std::strcmp(mode, "free-after-start-without-init") == 0) {
        freeAfterStartWithoutInit(InitBeforeFree::none);
    } else if (std::strcmp(mode, "free-after-failed-init") == 0) {
        freeAfterStartWithoutInit(InitBeforeFree::failed);
    } else if (std::strcmp(mode, "cycles-without-init") == 0) {
        cycles(CycleInit::none);
    } else {
        fail(100, "unknown mode");
    }
    return std::atoi(argv[2]);
}
