// A plug-in DLL of a host's, as plug-ins use Dunvarre: it imports
// Dunvarre.dll, and its own code holds the frame callback. The host tells it
// where capture is to be stopped:
//   explicit     by the plug-in's own stop function, which the host calls
//                before FreeLibrary (the pattern docs/windows.md recommends);
//   detach       in its DllMain's DLL_PROCESS_DETACH;
//   destructor   in the destructor of a global object (RAII), which MinGW
//                and MSVC run from the DLL's detach code as well.
// The last two run under the loader lock, at FreeLibrary and at the end of
// the process (when Windows has already ended the capture thread).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "capture_plugin.h"

#include "dunvarre.h"

#include <atomic>

namespace {

std::atomic<int> stopWhere{static_cast<int>(PluginStop::explicitly)};
std::atomic<int> *frameCount = nullptr; // the host's; set before capture starts

void DUNVARRE_CALL onFrame(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    frameCount->fetch_add(1, std::memory_order_relaxed);
}

void stopIfHere(PluginStop where)
{
    if (stopWhere.load() == static_cast<int>(where)) {
        stopCapture();
        setFrameArrivedCallback(nullptr);
    }
}

// Capture as a C++ resource: stopped when the object goes, with the DLL.
struct CaptureGuard {
    CaptureGuard() = default;
    CaptureGuard(const CaptureGuard &) = delete;
    CaptureGuard &operator=(const CaptureGuard &) = delete;
    ~CaptureGuard() { stopIfHere(PluginStop::inDestructor); }
} captureGuard;

} // namespace

extern "C" {

__declspec(dllexport) int pluginStart(PluginStop where, std::atomic<int> *frames)
{
    stopWhere = static_cast<int>(where);
    frameCount = frames;
    setFrameArrivedCallback(onFrame);
    if (init() != 1)
        return 0;
    startCapture();
    return 1;
}

__declspec(dllexport) void pluginStop()
{
    stopIfHere(PluginStop::explicitly);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_DETACH)
        stopIfHere(PluginStop::inDetach);
    return TRUE;
}

} // extern "C"
