// The capture plug-in's interface (capture_plugin.cpp), for its host
// (plugin_host.cpp), which finds both functions by name.
#pragma once

#include <atomic>

enum class PluginStop : int { explicitly, inDetach, inDestructor };

// Sets the plug-in's callback, which counts frames in `frames`, then init
// and startCapture; 0 when init returned 0.
using PluginStartFunction = int (*)(PluginStop where, std::atomic<int> *frames);
// stopCapture and an empty slot, when the plug-in stops explicitly.
using PluginStopFunction = void (*)();
