/* A host in plain C, linked against the library: the header compiles as C
 * (with -Wstrict-prototypes) and the five functions link with C linkage. */
#include "dunvarre.h"

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static atomic_int frames;

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    if (data != NULL && length == width * height * (bits / 8))
        atomic_fetch_add(&frames, 1);
}

int main(void)
{
    const struct timespec tick = {0, 10 * 1000 * 1000};
    int waited;

    setFrameArrivedCallback(onFrame);
    if (init() != 1) {
        fputs("c_host: init returned 0\n", stderr);
        return 1;
    }
    startCapture();
    for (waited = 0; atomic_load(&frames) < 3 && waited < 1000; ++waited)
        nanosleep(&tick, NULL);
    stopCapture();
    shutdown();
    printf("c_host: %d frames\n", atomic_load(&frames));
    return atomic_load(&frames) >= 3 ? 0 : 1;
}
