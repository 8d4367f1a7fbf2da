/* A C host as Microsoft's toolchain builds it: compiled for the MSVC ABI and
 * linked against Dunvarre.lib, the import library for Microsoft's linker.
 * Built here by clang (--target=<arch>-pc-windows-msvc) and lld-link, where
 * there is no Windows SDK and no C runtime: the host declares the few
 * KERNEL32 functions it calls itself and has an entry point of its own.
 *
 * It calls the five functions by their names as the header declares them,
 * takes frames through a __cdecl callback, stops, and checks that no frame
 * arrives after stopCapture has returned; that shutdown reached the capture
 * service and Winsock's shutdown (msvc_winsock.c) reached Winsock, whichever
 * of Dunvarre.lib and ws2_32.lib the link named first. Exit status 0 when
 * all held. */
#include "dunvarre.h"

typedef void *Handle;
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void *bytes, unsigned long count,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

#define STD_ERROR_HANDLE ((unsigned long)-12)

int socketShutdownReachesWinsock(void); /* msvc_winsock.c */

static int frames;
static int unexpectedFrames;

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    if (data == 0 || width != 640 || height != 480 || bits != 24 || length != 640 * 480 * 3)
        __atomic_fetch_add(&unexpectedFrames, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&frames, 1, __ATOMIC_RELEASE);
}

static int framesSoFar(void)
{
    return __atomic_load_n(&frames, __ATOMIC_ACQUIRE);
}

static void say(const char *text)
{
    unsigned long length = 0, written = 0;
    while (text[length] != '\0')
        ++length;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, 0);
}

static void fail(const char *what)
{
    say("msvc_host: ");
    say(what);
    say("\n");
    ExitProcess(1);
}

void __cdecl hostMain(void)
{
    int stopped;
    setFrameArrivedCallback(onFrame);
    if (init() != 1)
        fail("init returned 0");
    startCapture();
    for (int waited = 0; framesSoFar() < 10; waited += 10) {
        if (waited > 10000)
            fail("fewer than 10 frames in 10 s");
        Sleep(10);
    }
    stopCapture();
    stopped = framesSoFar();
    Sleep(100);
    if (framesSoFar() != stopped)
        fail("a frame arrived after stopCapture returned");
    /* The library's shutdown reached the service: it forgot the relay, so a
     * new start delivers nothing until the next init. */
    shutdown();
    startCapture();
    Sleep(300);
    stopCapture();
    if (framesSoFar() != stopped)
        fail("a frame arrived after shutdown: the call did not reach the capture service");
    if (!socketShutdownReachesWinsock())
        fail("Winsock's shutdown did not reach Winsock");
    setFrameArrivedCallback(0);
    if (__atomic_load_n(&unexpectedFrames, __ATOMIC_RELAXED) != 0)
        fail("a frame's values changed on the way");
    say("msvc_host: frames through Dunvarre.lib, stopped cleanly; each shutdown reached its own\n");
    ExitProcess(0);
}
