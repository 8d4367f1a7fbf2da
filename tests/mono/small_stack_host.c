/* Host threads with the smallest stack the managed build asks for (128 KB,
 * docs/services.md): the first starts the runtime with its first call, the
 * second comes later; each calls every entry point. Nothing may reach
 * standard error (the runtime reports a stack it finds too small there),
 * and both threads must get frames.
 *
 *   dunvarre-small-stack-host
 *
 * Prints "small-stack-host: passed" and exits 0. */
#define _GNU_SOURCE
#include "dunvarre.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { smallestStack = 128 * 1024 };

static atomic_int frames;

static void DUNVARRE_CALL countFrame(char *data, int32_t length, int32_t width, int32_t height,
                                     int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    atomic_fetch_add(&frames, 1);
}

static void *callEveryEntryPoint(void *result)
{
    atomic_store(&frames, 0);
    setFrameArrivedCallback(countFrame);
    int ok = init() == 1;
    startCapture();
    for (int waited = 0; ok && atomic_load(&frames) == 0 && waited < 500; ++waited) {
        struct timespec tenMilliseconds = {0, 10000000L};
        while (nanosleep(&tenMilliseconds, &tenMilliseconds) != 0 && errno == EINTR) {
        }
    }
    ok = ok && atomic_load(&frames) > 0;
    stopCapture();
    shutdown();
    *(int *)result = ok;
    return NULL;
}

static int onSmallStack(void)
{
    pthread_attr_t attributes;
    pthread_t thread;
    int ok = 0;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, smallestStack);
    if (pthread_create(&thread, &attributes, callEveryEntryPoint, &ok) != 0)
        return 0;
    pthread_join(thread, NULL);
    pthread_attr_destroy(&attributes);
    return ok;
}

int main(void)
{
    /* Standard error into a scratch file for the two threads' calls. */
    FILE *errors = tmpfile();
    const int savedError = dup(STDERR_FILENO);
    if (errors == NULL || savedError < 0 || dup2(fileno(errors), STDERR_FILENO) < 0) {
        puts("small-stack-host: FAILED: cannot catch standard error");
        return 1;
    }
    const int first = onSmallStack();
    const int later = onSmallStack();
    fflush(stderr);
    dup2(savedError, STDERR_FILENO);
    struct stat caught;
    const long printed = fstat(fileno(errors), &caught) == 0 ? (long)caught.st_size : -1;

    printf("small-stack-host: first thread %s, later thread %s, %ld bytes on standard error\n",
           first ? "got frames" : "FAILED", later ? "got frames" : "FAILED", printed);
    if (!first || !later || printed != 0)
        return 1;
    puts("small-stack-host: passed");
    return 0;
}
