// A host with a capture plug-in (capture_plugin.cpp) that stops capture in
// its DLL detach code, in a global destructor, or through its own stop
// function.
//
//   dunvarre-plugin-host <mode> <exit status>
//
//   detach-at-exit, destructor-at-exit
//                  frames arrive, then the host returns from main: the
//                  plug-in stops capture while the process ends, after
//                  Windows has ended the capture thread;
//   detach-at-free, destructor-at-free
//                  frames arrive, then FreeLibrary of the plug-in: it stops
//                  capture under the loader lock, where the capture thread
//                  cannot finish exiting;
//   explicit-stop  the plug-in's own stop function, then FreeLibrary.
// After FreeLibrary no frame may arrive (the callback's code is gone). A stop
// that waits for ever fails the test by its time limit; success is <exit
// status>, which neither a hang nor a crash produces.
#include "capture_plugin.h"
#include "status_host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

const char *const statusHost::name = "plugin_host";

namespace {

using namespace std::chrono_literals;
using statusHost::fail;
using statusHost::find;

std::atomic<int> frames{0};

const struct {
    const char *mode;
    PluginStop where;
    bool freeLibrary; // false: the process ends with the plug-in loaded
} cases[] = {
    {"detach-at-exit", PluginStop::inDetach, false},
    {"destructor-at-exit", PluginStop::inDestructor, false},
    {"detach-at-free", PluginStop::inDetach, true},
    {"destructor-at-free", PluginStop::inDestructor, true},
    {"explicit-stop", PluginStop::explicitly, true},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail(100, "usage: dunvarre-plugin-host <mode> <exit status>");
    const auto *chosen = std::begin(cases);
    while (chosen != std::end(cases) && std::strcmp(chosen->mode, argv[1]) != 0)
        ++chosen;
    if (chosen == std::end(cases))
        fail(100, "unknown mode");

    const HMODULE plugin = LoadLibraryW(L"dunvarre-capture-plugin.dll");
    if (plugin == nullptr)
        fail(100, "cannot load the plug-in");
    if (find<PluginStartFunction>(plugin, "pluginStart")(chosen->where, &frames) != 1)
        fail(101, "init returned 0");
    if (!statusHost::framesReach(frames, 3, 5s))
        fail(102, "no frames");
    if (!chosen->freeLibrary)
        return std::atoi(argv[2]); // the plug-in stops while the process ends

    if (chosen->where == PluginStop::explicitly)
        find<PluginStopFunction>(plugin, "pluginStop")();
    if (FreeLibrary(plugin) == 0)
        fail(103, "FreeLibrary failed");
    const int atFree = frames.load();
    std::this_thread::sleep_for(200ms); // 6 frames' time at the service's pace
    if (frames.load() != atFree)
        fail(104, "frames arrived after the plug-in was freed");
    std::printf("plugin_host: %s: %d frames, none after FreeLibrary\n", chosen->mode, atFree);
    return std::atoi(argv[2]);
}
