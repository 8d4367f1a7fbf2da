/* A test program that passes and then faults: it prints GoogleTest's summary
 * of one passed test, and then a thread the Mono runtime does not know calls
 * into it, which the runtime answers by aborting the process (with status 0,
 * unless its fatal errors end the process by their signal).
 *
 *   dunvarre-fault-after-summary <library>
 *
 * The library is Dunvarre bound to the managed service, which starts the
 * runtime at its first entry point call. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

typedef void *(*CorlibFunction)(void);
typedef void *(*ClassFromNameFunction)(void *image, const char *nameSpace, const char *name);

static void *callUnattached(void *unused)
{
    CorlibFunction corlib;
    ClassFromNameFunction classFromName;
    (void)unused;
    *(void **)&corlib = dlsym(RTLD_DEFAULT, "mono_get_corlib");
    *(void **)&classFromName = dlsym(RTLD_DEFAULT, "mono_class_from_name");
    if (corlib != NULL && classFromName != NULL)
        classFromName(corlib(), "System", "GC");
    return NULL;
}

int main(int argc, char **argv)
{
    void *library;
    DunvarreStopCaptureFunction stop;
    pthread_t thread;

    if (argc != 2 || (library = dlopen(argv[1], RTLD_NOW)) == NULL) {
        fputs("usage: dunvarre-fault-after-summary <library>\n", stderr);
        return 2;
    }
    *(void **)&stop = dlsym(library, "stopCapture");
    if (stop == NULL)
        return 2;
    stop(); /* starts the runtime */
    puts("[  PASSED  ] 1 test.");
    fflush(stdout);
    if (pthread_create(&thread, NULL, callUnattached, NULL) != 0)
        return 2;
    pthread_join(thread, NULL);
    return 0;
}
