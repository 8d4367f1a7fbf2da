/* A host that ends its relation with the library while capture runs.
 *
 *   dunvarre-lifetime-host <library> <mode> <exit status>
 *
 * It loads the library by path, sets its callback, starts capture, waits for
 * a few frames and then, still capturing:
 *   dlclose           unloads the library, lets frames go on arriving for a
 *                     while, and returns <exit status> from main;
 *   exit              calls exit(<exit status>) from main;
 *   exit-in-callback  calls exit(<exit status>) inside the frame callback,
 *                     on the capture thread.
 * or it ends one of the threads inside the library and then goes on using it:
 *   thread-exit-in-callback
 *                     the frame callback calls pthread_exit on the capture
 *                     thread; stopCapture() then returns, and a new
 *                     startCapture() delivers frames again;
 *   cancel-in-stop    a thread of the host that waits in stopCapture() for a
 *                     slow delivery is cancelled; it ends, the delivery
 *                     finishes, and stop and start work as before.
 * The process must end with <exit status> and no signal. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_int frames;
static atomic_int exitFromCallback;       /* the status, or -1 */
static atomic_int threadExitFromCallback; /* 1: the next delivery calls pthread_exit */
static atomic_int holdDelivery;           /* 1: a delivery waits until it is 0 again */
static atomic_int deliveryHeld;

static void pause10ms(void)
{
    const struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
}

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    if (atomic_fetch_add(&frames, 1) == 3 && atomic_load(&exitFromCallback) >= 0)
        exit(atomic_load(&exitFromCallback));
    if (atomic_exchange(&threadExitFromCallback, 0))
        pthread_exit(NULL);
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
    if (strcmp(mode, "thread-exit-in-callback") == 0) {
        atomic_store(&threadExitFromCallback, 1);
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

static void *find(void *library, const char *name)
{
    void *function = dlsym(library, name);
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

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "lifetime_host: %s\n", dlerror());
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

    if (strcmp(mode, "dlclose") == 0) {
        if (dlclose(library) != 0) {
            fprintf(stderr, "lifetime_host: dlclose: %s\n", dlerror());
            return 103;
        }
        const int atClose = atomic_load(&frames);
        for (int i = 0; i < 10; ++i)
            pause10ms();
        printf("lifetime_host: %d frames before dlclose, %d after\n", atClose,
               atomic_load(&frames) - atClose);
        return status;
    }
    if (strcmp(mode, "exit") == 0)
        exit(status);
    if (strcmp(mode, "thread-exit-in-callback") == 0 || strcmp(mode, "cancel-in-stop") == 0) {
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
