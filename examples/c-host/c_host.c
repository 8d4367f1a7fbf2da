/* A minimal host in C, linked directly against Dunvarre: counts the frames
 * the capture service delivers for a few seconds and prints a summary.
 *
 *   c-host [--seconds S]    (default 2)
 */
#include <dunvarre.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN /* keeps winsock's shutdown() out */
#  include <windows.h>
static void sleepSeconds(double seconds)
{
    Sleep((DWORD)(seconds * 1000.0));
}
#else
#  include <errno.h>
#  include <time.h>
static void sleepSeconds(double seconds)
{
    struct timespec rest;
    rest.tv_sec = (time_t)seconds;
    rest.tv_nsec = (long)((seconds - (double)rest.tv_sec) * 1e9);
    /* A signal (a managed runtime sends some) may cut the sleep short. */
    while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
    }
}
#endif

/* Counted on the capture service's thread while the main thread waits. */
static atomic_long frames;

/* Written on the service's thread; read only after stopCapture() returned,
 * when no delivery is running any more. */
static int32_t lastLength, lastWidth, lastHeight, lastBits;

/* Runs on the service's delivery thread, once per frame. `data` is valid only
 * during this call: copy what must outlive it, and return quickly. */
static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    (void)data;
    lastLength = length;
    lastWidth = width;
    lastHeight = height;
    lastBits = bits;
    atomic_fetch_add(&frames, 1);
}

int main(int argc, char **argv)
{
    double seconds = 2.0;
    if (argc == 3 && strcmp(argv[1], "--seconds") == 0)
        seconds = atof(argv[2]);
    else if (argc != 1)
        seconds = 0.0;
    if (!(seconds > 0.0)) {
        fprintf(stderr, "usage: %s [--seconds S]   (S > 0, default 2)\n", argv[0]);
        return 2;
    }

    setFrameArrivedCallback(onFrame);
    if (init() != 1) {
        fputs("c-host: init failed: the capture service is not available\n", stderr);
        return 1;
    }
    startCapture();
    sleepSeconds(seconds);
    stopCapture(); /* once it returns, no delivery is running */
    shutdown();

    printf("c-host: %ld frames in %.1f s, last %dx%d, %d bits, %d bytes\n", atomic_load(&frames),
           seconds, (int)lastWidth, (int)lastHeight, (int)lastBits, (int)lastLength);
    return atomic_load(&frames) > 0 ? 0 : 1;
}
