// The floor for the relay benchmark: a stand-in capture service that calls
// the host's callback itself, through one atomic load and one indirect call,
// with no library in between. It lives in a shared library of its own so
// that the call into it crosses a library boundary exactly as the call into
// the real service does, and nothing of it can be inlined into the benchmark.
#pragma once

#include "dunvarre.h"

extern "C" {
void standinSetTarget(FrameArrivedCallback target);
// True when a callback was registered and called: the service gets control
// back after the call, as every real service does (no tail jump).
bool standinDeliver(char *data, int32_t length, int32_t width, int32_t height, int32_t bits);
}
