/* A host built by a second compiler for MinGW's ABI (clang, targeting
 * <arch>-w64-windows-gnu) that loads Dunvarre.dll at run time and finds its
 * functions by ordinal only, as hosts do that bind to the export table's
 * numbers rather than to its names. The ordinals are the library's ABI:
 * 1 init, 2 setFrameArrivedCallback, 3 shutdown, 4 startCapture,
 * 5 stopCapture. Exit status 0 when frames arrived and stopped with the
 * stop. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "dunvarre.h"

#include <stdio.h>

static volatile LONG frames;

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    InterlockedIncrement(&frames);
}

static void (*byOrdinal(HMODULE library, WORD ordinal))(void)
{
    FARPROC found = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    if (found == NULL) {
        fprintf(stderr, "ordinal_host: nothing at ordinal %u\n", ordinal);
        ExitProcess(1);
    }
    return (void (*)(void))found;
}

int main(void)
{
    HMODULE library = LoadLibraryW(L"Dunvarre.dll");
    LONG stopped;
    if (library == NULL) {
        fprintf(stderr, "ordinal_host: cannot load Dunvarre.dll (error %lu)\n", GetLastError());
        return 1;
    }
    DunvarreInitFunction initCapture = (DunvarreInitFunction)byOrdinal(library, 1);
    DunvarreSetFrameArrivedCallbackFunction setCallback =
        (DunvarreSetFrameArrivedCallbackFunction)byOrdinal(library, 2);
    DunvarreShutdownFunction shutdownCapture = (DunvarreShutdownFunction)byOrdinal(library, 3);
    DunvarreStartCaptureFunction start = (DunvarreStartCaptureFunction)byOrdinal(library, 4);
    DunvarreStopCaptureFunction stop = (DunvarreStopCaptureFunction)byOrdinal(library, 5);

    setCallback(onFrame);
    if (initCapture() != 1) {
        fputs("ordinal_host: init returned 0\n", stderr);
        return 1;
    }
    start();
    for (int waited = 0; InterlockedCompareExchange(&frames, 0, 0) < 10; waited += 10) {
        if (waited > 10000) {
            fputs("ordinal_host: fewer than 10 frames in 10 s\n", stderr);
            return 1;
        }
        Sleep(10);
    }
    stop();
    stopped = InterlockedCompareExchange(&frames, 0, 0);
    Sleep(100);
    if (InterlockedCompareExchange(&frames, 0, 0) != stopped) {
        fputs("ordinal_host: a frame arrived after stopCapture returned\n", stderr);
        return 1;
    }
    shutdownCapture();
    setCallback(NULL);
    printf("ordinal_host: %ld frames through ordinals 1 to 5\n", stopped);
    return 0;
}
