/*
 * Keeps each delivery's arguments in volatile variables, so the compiler must emit the stores, and
 * counts the call in benchFrames, which the benchmark compares with the number of frames it sent.
 */
#include "bench_callback.h"

volatile std::uint32_t benchFrames = 0;

namespace {
char *volatile lastData = nullptr;
volatile std::int32_t lastValues = 0;
} // namespace

extern "C" __attribute__((noinline)) void DUNVARRE_CALL benchCallback(char *data, int32_t length,
                                                                      int32_t width, int32_t height,
                                                                      int32_t bits)
{
    lastData = data;
    lastValues = length + width + height + bits;
    benchFrames = benchFrames + 1;
}
