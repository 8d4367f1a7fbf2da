/* A C host of the managed build on Windows: Dunvarre.dll loaded by its full
 * path with LoadLibraryW, the five found with GetProcAddress, as users write
 * one. The runtime is whatever Dunvarre.dll finds through mscoree.dll.
 *
 *   dunvarre-clr-host frames <Dunvarre.dll> <exit status>
 *       init returns 1; frames of the default format arrive on a thread of
 *       the service's, not the host's; none after stopCapture.
 *   dunvarre-clr-host unavailable <Dunvarre.dll> <exit status> [untouched]
 *       init returns 0, twice; the other three return and no frame arrives;
 *       `untouched`: mscoree.dll was not even loaded, so no runtime started.
 *   dunvarre-clr-host retry <Dunvarre.dll> <exit status> <Oskelin.dll> <copy to>
 *       init returns 0 without the service's assembly, and no runtime
 *       started; once it is copied beside the library, init returns 1 and
 *       frames arrive.
 *   dunvarre-clr-host held-open <Dunvarre.dll> <exit status> <Oskelin.dll beside it>
 *       as frames, with the service's assembly held open for writing by
 *       another handle (an installer or updater at work), as the system
 *       allows: the library's look at it must not be refused.
 *   dunvarre-clr-host exit-while-capturing <Dunvarre.dll> <exit status>
 *       returns from main while frames stream: the process ends with the
 *       host's status.
 *   dunvarre-clr-host stays-refused <Dunvarre.dll> <exit status> <right file> <file beside>
 *       init returns 0 with a wrong assembly beside the library, which the
 *       runtime has loaded; with the right one copied over it (where the
 *       system lets it be replaced) init still returns 0.
 *   dunvarre-clr-host two-copies <Dunvarre.dll> <exit status> <another Dunvarre.dll>
 *       two copies of the library in one process share the one service: the
 *       second one's init takes the first one's frames, and its stop ends them.
 *   dunvarre-clr-host exit-from-thread <Dunvarre.dll> <exit status> exit|ExitProcess
 *       init returns 1, then a thread of the host's own ends the process with
 *       exit() or ExitProcess() while the main thread waits.
 *
 * Every check that fails ends the host with a status of 100 or more;
 * success with <exit status>, which a crash cannot produce. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "dunvarre.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile LONG frames;
static volatile LONG otherFrames;
static volatile LONG framesOnHostThread;
static volatile LONG wrongFrames;
static DWORD hostThread;

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    if (data == NULL || width != 640 || height != 480 || bits != 24 || length != width * height * 3)
        InterlockedIncrement(&wrongFrames);
    if (GetCurrentThreadId() == hostThread)
        InterlockedIncrement(&framesOnHostThread);
    InterlockedIncrement(&frames);
}

static void DUNVARRE_CALL onOtherFrame(char *data, int32_t length, int32_t width, int32_t height,
                                       int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    InterlockedIncrement(&otherFrames);
}

static void fail(int status, const char *what)
{
    fprintf(stderr, "clr_host: %s\n", what);
    fflush(stderr);
    ExitProcess((UINT)status);
}

struct Library {
    DunvarreInitFunction init;
    DunvarreSetFrameArrivedCallbackFunction setFrameArrivedCallback;
    DunvarreStartCaptureFunction startCapture;
    DunvarreStopCaptureFunction stopCapture;
    DunvarreShutdownFunction shutdown;
};

static void (*find(HMODULE module, const char *name))(void)
{
    FARPROC found = GetProcAddress(module, name);
    if (found == NULL)
        fail(100, "an export is missing");
    return (void (*)(void))found;
}

/* The path as the host was given it, as a wide string. */
static const wchar_t *wide(const char *text)
{
    static wchar_t converted[4][32768];
    static int next;
    wchar_t *into = converted[next++ % 4];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, into, 32768) == 0)
        fail(100, "a path does not convert");
    return into;
}

static struct Library load(const char *path)
{
    struct Library library;
    HMODULE module = LoadLibraryW(wide(path));
    if (module == NULL)
        fail(100, "cannot load Dunvarre.dll by its full path");
    library.init = (DunvarreInitFunction)find(module, "init");
    library.setFrameArrivedCallback =
        (DunvarreSetFrameArrivedCallbackFunction)find(module, "setFrameArrivedCallback");
    library.startCapture = (DunvarreStartCaptureFunction)find(module, "startCapture");
    library.stopCapture = (DunvarreStopCaptureFunction)find(module, "stopCapture");
    library.shutdown = (DunvarreShutdownFunction)find(module, "shutdown");
    return library;
}

static int framesReach(LONG count, DWORD withinMilliseconds)
{
    DWORD waited;
    for (waited = 0; frames < count; waited += 5) {
        if (waited > withinMilliseconds)
            return 0;
        Sleep(5);
    }
    return 1;
}

/* Capture for a few frames, then stopped: no frame after stopCapture. */
static void capture(const struct Library *library)
{
    LONG atStop;
    library->startCapture();
    if (!framesReach(frames + 3, 20000))
        fail(102, "fewer than 3 frames within 20 s");
    library->stopCapture();
    atStop = frames;
    Sleep(200);
    if (frames != atStop)
        fail(103, "frames after stopCapture");
    if (framesOnHostThread != 0)
        fail(104, "a frame arrived on the host's own thread");
    if (wrongFrames != 0)
        fail(105, "a frame with other values than the default format's");
}

static void unavailable(const struct Library *library, int untouched)
{
    library->setFrameArrivedCallback(onFrame);
    if (library->init() != 0 || library->init() != 0)
        fail(101, "init returned 1 where the service cannot be reached");
    library->startCapture();
    Sleep(200);
    library->stopCapture();
    library->shutdown();
    library->setFrameArrivedCallback(NULL);
    if (frames != 0)
        fail(102, "a frame arrived");
    if (untouched && GetModuleHandleW(L"mscoree.dll") != NULL)
        fail(106, "mscoree.dll was loaded: a set-up that cannot succeed touched the runtime");
    printf("clr_host: init returned 0, the other three returned%s\n",
           untouched ? ", mscoree.dll not loaded" : "");
}

/* init returns 1, and frames stream into onFrame. */
static void streaming(const struct Library *library)
{
    library->setFrameArrivedCallback(onFrame);
    if (library->init() != 1)
        fail(101, "init returned 0");
    library->startCapture();
    if (!framesReach(3, 20000))
        fail(102, "fewer than 3 frames within 20 s");
}

static int exitStatus;

static DWORD WINAPI exitWithExit(void *unused)
{
    (void)unused;
    exit(exitStatus);
}

static DWORD WINAPI exitWithExitProcess(void *unused)
{
    (void)unused;
    ExitProcess((UINT)exitStatus);
}

/* Whether `counter` stays as it is for 300 ms. */
static int staysStill(volatile LONG *counter)
{
    LONG before = *counter;
    Sleep(300);
    return *counter == before;
}

int main(int argc, char **argv)
{
    struct Library library;
    const char *mode;
    if (argc < 4)
        fail(100, "usage: dunvarre-clr-host <mode> <Dunvarre.dll> <exit status> [...]");
    mode = argv[1];
    hostThread = GetCurrentThreadId();
    library = load(argv[2]);

    if (strcmp(mode, "held-open") == 0 && argc == 5 &&
        CreateFileW(wide(argv[4]), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, NULL) == INVALID_HANDLE_VALUE)
        fail(100, "cannot open the service's assembly for writing");
    if (strcmp(mode, "frames") == 0 || strcmp(mode, "held-open") == 0) {
        library.setFrameArrivedCallback(onFrame);
        if (library.init() != 1)
            fail(101, "init returned 0");
        capture(&library);
        library.shutdown();
        printf("clr_host: %ld frames from the managed service\n", (long)frames);
    } else if (strcmp(mode, "unavailable") == 0) {
        unavailable(&library, argc > 4 && strcmp(argv[4], "untouched") == 0);
    } else if (strcmp(mode, "retry") == 0 && argc == 6) {
        unavailable(&library, 1);
        if (CopyFileW(wide(argv[4]), wide(argv[5]), TRUE) == 0)
            fail(100, "cannot copy the service's assembly beside the library");
        library.setFrameArrivedCallback(onFrame);
        if (library.init() != 1)
            fail(107, "init returned 0 once the service's assembly is there");
        capture(&library);
        printf("clr_host: init returned 1 on a later call\n");
    } else if (strcmp(mode, "stays-refused") == 0 && argc == 6) {
        unavailable(&library, 0);
        if (CopyFileW(wide(argv[4]), wide(argv[5]), FALSE) != 0)
            printf("clr_host: the right file copied over the wrong one\n");
        else
            printf("clr_host: the wrong file cannot be replaced: error %lu\n",
                   (unsigned long)GetLastError());
        library.setFrameArrivedCallback(onFrame);
        if (library.init() != 0)
            fail(107, "init returned 1 after a wrong assembly was loaded");
        printf("clr_host: init still returned 0\n");
    } else if (strcmp(mode, "two-copies") == 0 && argc == 5) {
        struct Library other = load(argv[4]);
        streaming(&library);
        other.setFrameArrivedCallback(onOtherFrame);
        if (other.init() != 1)
            fail(107, "the second copy's init returned 0");
        Sleep(300);
        if (otherFrames == 0 || !staysStill(&frames))
            fail(108, "the second copy's init did not take the first one's frames");
        other.stopCapture();
        if (!staysStill(&otherFrames))
            fail(109, "the second copy's stop did not end the first one's capture");
        library.setFrameArrivedCallback(NULL);
        other.setFrameArrivedCallback(NULL);
        printf("clr_host: two copies, one service: %ld then %ld frames\n", (long)frames,
               (long)otherFrames);
    } else if (strcmp(mode, "exit-from-thread") == 0 && argc == 5) {
        HANDLE thread;
        if (library.init() != 1)
            fail(101, "init returned 0");
        exitStatus = atoi(argv[3]);
        printf("clr_host: %s from a thread of the host's own\n", argv[4]);
        fflush(stdout);
        thread =
            CreateThread(NULL, 0, strcmp(argv[4], "exit") == 0 ? exitWithExit : exitWithExitProcess,
                         NULL, 0, NULL);
        if (thread == NULL)
            fail(100, "cannot start a thread");
        WaitForSingleObject(thread, INFINITE);
        fail(107, "the thread that ended the process returned");
    } else if (strcmp(mode, "exit-while-capturing") == 0) {
        streaming(&library);
        printf("clr_host: leaving while frames stream\n");
        fflush(stdout);
    } else {
        fail(100, "unknown mode");
    }
    return atoi(argv[3]);
}
