// The frame path: the relay that the capture service calls once per frame.
#pragma once

#include "dunvarre.h"

extern "C" {
// Reads the callback slot once and, if it holds a callback, calls it with the
// same five values. Has exactly the FrameArrivedCallback signature, because
// its address is what init() hands to the capture service.
void DUNVARRE_CALL processFrame(char *data, int32_t length, int32_t width, int32_t height,
                                int32_t bits);
}
