// The frame path: the callback slot and the relay that the capture service
// calls once per frame.
#pragma once

#include "dunvarre.h"

#include <atomic>

extern "C" {
// Reads the callback slot once and, if it holds a callback, calls it with the
// same five values. Has exactly the FrameArrivedCallback signature, because
// its address is what init() hands to the capture service. Defined in
// frame_path.cpp, or, on 32-bit x86 Windows, in frame_path_i386.S.
void DUNVARRE_CALL processFrame(char *data, int32_t length, int32_t width, int32_t height,
                                int32_t bits);

// The slot: the library's only mutable state, written by
// setFrameArrivedCallback and read by the relay. C linkage, so that the
// assembly relay reads it by name; never exported (the export list has the
// five functions only).
extern std::atomic<FrameArrivedCallback> dunvarreFrameArrived;
}
