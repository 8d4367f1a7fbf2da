/* A host that runs a Mono runtime of its own that the library cannot reach,
 * as a host with Mono linked in statically and its functions not exported
 * does: it loads a copy of the runtime library under another name, in local
 * scope, and starts it. The library must then refuse to start a second
 * runtime beside it (which would abort the process): init() returns 0, the
 * other three return, and the host goes on.
 *
 *   dunvarre-second-runtime-host <renamed copy of libmonosgen> <libDunvarre>
 *
 * Prints "second-runtime-host: init returned 0, the host goes on" and exits 0. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <dlfcn.h>
#include <stdio.h>

typedef void *(*JitInitFunction)(const char *domainName, const char *runtimeVersion);
typedef void (*ConfigParseFunction)(const char *file);

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: dunvarre-second-runtime-host <runtime copy> <libDunvarre>\n", stderr);
        return 2;
    }
    void *runtime = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (runtime == NULL) {
        fprintf(stderr, "second-runtime-host: %s\n", dlerror());
        return 2;
    }
    JitInitFunction jitInit;
    ConfigParseFunction configParse;
    *(void **)&jitInit = dlsym(runtime, "mono_jit_init_version");
    *(void **)&configParse = dlsym(runtime, "mono_config_parse");
    if (jitInit == NULL || configParse == NULL)
        return 2;
    configParse(NULL);
    if (jitInit("host", "v4.0.30319") == NULL) {
        puts("second-runtime-host: the host's own runtime did not start");
        return 2;
    }
    puts("second-runtime-host: the host's own runtime runs");
    fflush(stdout);

    void *library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    DunvarreInitFunction initService;
    DunvarreStartCaptureFunction start;
    DunvarreStopCaptureFunction stop;
    DunvarreShutdownFunction shutdownService;
    if (library == NULL)
        return 2;
    *(void **)&initService = dlsym(library, "init");
    *(void **)&start = dlsym(library, "startCapture");
    *(void **)&stop = dlsym(library, "stopCapture");
    *(void **)&shutdownService = dlsym(library, "shutdown");
    if (!initService || !start || !stop || !shutdownService)
        return 2;
    const int32_t result = initService();
    start();
    stop();
    shutdownService();
    if (result != 0) {
        printf("second-runtime-host: FAILED: init returned %d\n", (int)result);
        return 1;
    }
    puts("second-runtime-host: init returned 0, the host goes on");
    return 0;
}
