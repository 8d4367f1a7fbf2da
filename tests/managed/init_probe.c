/* A host that loads Dunvarre by the path it is given, optionally changes
 * directory, and calls the four service entry points once each. It reports
 * what init() returned and that the other three came back.
 *
 *   dunvarre-init-probe <library path> <expected init() result> [<directory to change to>]
 *
 * Exits 0 when init() returned the expected result. The final line shows
 * that the process got that far: the Mono runtime ends a process whose
 * thread it cannot handle with status 0, so the status alone proves little. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    void *library;
    InitFunction initService;
    StartCaptureFunction start;
    StopCaptureFunction stop;
    ShutdownFunction shutdownService;
    int32_t result;

    if (argc < 3) {
        fputs("usage: dunvarre-init-probe <library> <expected> [<directory>]\n", stderr);
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "probe: %s\n", dlerror());
        return 2;
    }
    /* Through a data pointer: ISO C has no cast from void * to a function pointer. */
    *(void **)&initService = dlsym(library, "init");
    *(void **)&start = dlsym(library, "startCapture");
    *(void **)&stop = dlsym(library, "stopCapture");
    *(void **)&shutdownService = dlsym(library, "shutdown");
    if (!initService || !start || !stop || !shutdownService) {
        fputs("probe: an export is missing\n", stderr);
        return 2;
    }
    if (argc > 3 && chdir(argv[3]) != 0) {
        perror("probe: chdir");
        return 2;
    }

    result = initService();
    start();
    stop();
    shutdownService();
    printf("probe: init returned %d, the other three returned\n", (int)result);
    return result == atoi(argv[2]) ? 0 : 1;
}
