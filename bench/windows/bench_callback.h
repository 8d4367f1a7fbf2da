// The host's frame callback of the Windows relay benchmark: compiled apart
// and never inlined, so that every path measured ends in the same real call.
#pragma once

#include "dunvarre.h"

#include <cstdint>

// Frames the callback has seen (one delivering thread: a plain increment).
extern volatile std::uint32_t benchFrames;

extern "C" void DUNVARRE_CALL benchCallback(char *data, int32_t length, int32_t width,
                                            int32_t height, int32_t bits);
