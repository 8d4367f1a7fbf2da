/* A host that ends its relation with the library while capture runs.
 *
 *   dunvarre-lifetime-host <library> <mode> <exit status>
 *
 * It loads the library by path (dlopen, or LoadLibrary on Windows), sets its
 * callback, starts capture, waits for a few frames and then, still capturing:
 *   unload            unloads the library (dlclose, FreeLibrary), lets frames
 *                     go on arriving for a while, and returns <exit status>
 *                     from main;
 *   exit              calls exit(<exit status>) from main;
 *   exit-in-callback  calls exit(<exit status>) inside the frame callback,
 *                     on the capture thread.
 * or it ends one of the threads inside the library and then goes on using it:
 *   thread-exit-in-callback
 *                     the frame callback ends the capture thread the
 *                     platform's way (pthread_exit; ExitThread on Windows,
 *                     which runs no destructor and unwinds nothing);
 *                     stopCapture() then returns, and a new startCapture()
 *                     delivers frames again;
 *   pthread-exit-in-callback
 *                     (Windows) the same through this program's own
 *                     pthread_exit, whose winpthreads does not know the
 *                     service's thread and so ends it with ExitThread too;
 *   cancel-in-stop    (POSIX) a thread of the host that waits in
 *                     stopCapture() for a slow delivery is cancelled; it
 *                     ends, the delivery finishes, and stop and start work
 *                     as before.
 * The process must end with <exit status> and no signal. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The loader, a pause and the end of the calling thread, per platform. */
#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>

typedef HMODULE Library;
static Library openLibrary(const char *path)
{
    return LoadLibraryA(path);
}
static void *findIn(Library library, const char *name)
{
    const FARPROC found = GetProcAddress(library, name);
    void *address;
    memcpy(&address, &found, sizeof address);
    return address;
}
static int closeLibrary(Library library)
{
    return FreeLibrary(library) != 0;
}
static const char *loaderError(void)
{
    static char message[64];
    snprintf(message, sizeof message, "error %lu", GetLastError());
    return message;
}
static void pause10ms(void)
{
    Sleep(10);
}
static void endThisThread(void)
{
    ExitThread(0);
}
#else
#  include <dlfcn.h>
#  include <time.h>

typedef void *Library;
static Library openLibrary(const char *path)
{
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void *findIn(Library library, const char *name)
{
    return dlsym(library, name);
}
static int closeLibrary(Library library)
{
    return dlclose(library) == 0;
}
static const char *loaderError(void)
{
    return dlerror();
}
static void pause10ms(void)
{
    const struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
}
static void endThisThread(void)
{
    pthread_exit(NULL);
}
#endif

static atomic_int frames;
static atomic_int exitFromCallback; /* the status, or -1 */
/* 1: the next delivery ends its thread the platform's way; 2: by pthread_exit */
static atomic_int threadExitFromCallback;
static atomic_int holdDelivery; /* 1: a delivery waits until it is 0 again */
static atomic_int deliveryHeld;

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    if (atomic_fetch_add(&frames, 1) == 3 && atomic_load(&exitFromCallback) >= 0)
        exit(atomic_load(&exitFromCallback));
    switch (atomic_exchange(&threadExitFromCallback, 0)) {
    case 1: endThisThread(); break;
    case 2: pthread_exit(NULL); break;
    default: break;
    }
    while (atomic_load(&holdDelivery)) {
        atomic_store(&deliveryHeld, 1);
        pause10ms();
    }
}

static int waitForFrames(int count)
{
    for (int waited = 0; waited < 1000; ++waited) {
        if (atomic_load(&frames) >= count)
            return 1;
        pause10ms();
    }
    return 0;
}

static DunvarreStopCaptureFunction stop;

static void *stopOnThread(void *unused)
{
    (void)unused;
    stop();
    return NULL;
}

/* Ends a thread inside the library, the way `mode` says; 0 when it did not
 * end as it should. Capture is on, frames have arrived. */
static int endThreadInside(const char *mode)
{
    const int byPthreadExit = strcmp(mode, "pthread-exit-in-callback") == 0;
    if (byPthreadExit || strcmp(mode, "thread-exit-in-callback") == 0) {
        atomic_store(&threadExitFromCallback, byPthreadExit ? 2 : 1);
        for (int waited = 0; atomic_load(&threadExitFromCallback) && waited < 1000; ++waited)
            pause10ms();
        return !atomic_load(&threadExitFromCallback);
    }
    /* cancel-in-stop */
    atomic_store(&holdDelivery, 1);
    for (int waited = 0; !atomic_load(&deliveryHeld) && waited < 1000; ++waited)
        pause10ms();
    pthread_t stopper;
    if (!atomic_load(&deliveryHeld) || pthread_create(&stopper, NULL, stopOnThread, NULL) != 0)
        return 0;
    for (int i = 0; i < 10; ++i) /* until it waits for the held delivery */
        pause10ms();
    void *result = NULL;
    const int ended = pthread_cancel(stopper) == 0 && pthread_join(stopper, &result) == 0 &&
                      result == PTHREAD_CANCELED;
    atomic_store(&holdDelivery, 0);
    return ended;
}

static void *find(Library library, const char *name)
{
    void *function = findIn(library, name);
    if (function == NULL) {
        fprintf(stderr, "lifetime_host: %s not found\n", name);
        exit(100);
    }
    return function;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: dunvarre-lifetime-host <library> <mode> <status>\n", stderr);
        return 100;
    }
    const char *mode = argv[2];
    const int status = atoi(argv[3]);
    atomic_store(&exitFromCallback, strcmp(mode, "exit-in-callback") == 0 ? status : -1);

    const Library library = openLibrary(argv[1]);
    if (library == NULL) {
        fprintf(stderr, "lifetime_host: %s: %s\n", argv[1], loaderError());
        return 100;
    }
    /* Object to function pointer through memcpy: ISO C has no cast for it. */
    DunvarreInitFunction initCapture;
    DunvarreSetFrameArrivedCallbackFunction setCallback;
    DunvarreStartCaptureFunction start;
    void *address = find(library, "init");
    memcpy(&initCapture, &address, sizeof address);
    address = find(library, "setFrameArrivedCallback");
    memcpy(&setCallback, &address, sizeof address);
    address = find(library, "startCapture");
    memcpy(&start, &address, sizeof address);
    address = find(library, "stopCapture");
    memcpy(&stop, &address, sizeof address);

    setCallback(onFrame);
    if (initCapture() != 1) {
        fputs("lifetime_host: init returned 0\n", stderr);
        return 101;
    }
    start();
    if (!waitForFrames(2)) {
        fputs("lifetime_host: no frames\n", stderr);
        return 102;
    }

    if (strcmp(mode, "unload") == 0) {
        if (!closeLibrary(library)) {
            fprintf(stderr, "lifetime_host: unloading: %s\n", loaderError());
            return 103;
        }
        const int atClose = atomic_load(&frames);
        for (int i = 0; i < 10; ++i)
            pause10ms();
        printf("lifetime_host: %d frames before unloading, %d after\n", atClose,
               atomic_load(&frames) - atClose);
        return status;
    }
    if (strcmp(mode, "exit") == 0)
        exit(status);
    if (strcmp(mode, "thread-exit-in-callback") == 0 ||
        strcmp(mode, "pthread-exit-in-callback") == 0 || strcmp(mode, "cancel-in-stop") == 0) {
        if (!endThreadInside(mode)) {
            fprintf(stderr, "lifetime_host: %s: the thread did not end\n", mode);
            return 105;
        }
        stop(); /* returns although the thread is gone */
        const int stopped = atomic_load(&frames);
        start();
        if (!waitForFrames(stopped + 3)) {
            fputs("lifetime_host: no frames after a new start\n", stderr);
            return 106;
        }
        stop();
        return status;
    }
    for (int i = 0; i < 1000; ++i) /* exit-in-callback: the capture thread ends the process */
        pause10ms();
    fputs("lifetime_host: the callback did not exit\n", stderr);
    return 104;
}
