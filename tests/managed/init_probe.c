/* A host that loads Dunvarre by the path it is given, optionally changes
 * directory, and calls the four service entry points once each. It reports
 * what init() returned and that the other three came back.
 *
 *   dunvarre-init-probe [--runtime-may-start] <library path> <expected init() result>
 *                       [<directory to change to>]
 *
 * Exits 0 when init() returned the expected result. The final line shows
 * that the process got that far: the Mono runtime ends a process whose
 * thread it cannot handle with status 0, so the status alone proves little.
 *
 * When init() is expected to return 0, the set-up could not succeed, and it
 * must have left the process as it was: the same threads, the same signal
 * handlers, and no Mono runtime library mapped. The probe compares the three
 * before and after the four calls, reports them, and fails on a change.
 * With --runtime-may-start the failure may come from inside the runtime (an
 * Oskelin.dll that is not the service), which is then left running. */
#define _DEFAULT_SOURCE /* DT_DIR */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef NSIG
#  define NSIG 65
#endif

typedef void (*Handler)(void);

struct ProcessState {
    int threads;
    int runtimeMapped;
    Handler handlers[NSIG];
};

static int countThreads(void)
{
    DIR *tasks = opendir("/proc/self/task");
    int count = 0;
    if (tasks == NULL)
        return -1;
    for (struct dirent *entry; (entry = readdir(tasks)) != NULL;)
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

static int runtimeMapped(void)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int mapped = 0;
    if (maps == NULL)
        return -1;
    while (!mapped && fgets(line, sizeof line, maps) != NULL)
        mapped = strstr(line, "libmonosgen") != NULL;
    fclose(maps);
    return mapped;
}

static void snapshot(struct ProcessState *state)
{
    state->threads = countThreads();
    state->runtimeMapped = runtimeMapped();
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action;
        state->handlers[signal] = NULL;
        if (sigaction(signal, NULL, &action) == 0)
            state->handlers[signal] = (action.sa_flags & SA_SIGINFO) ? (Handler)action.sa_sigaction
                                                                     : (Handler)action.sa_handler;
    }
}

/* Prints how `after` differs from `before`; 1 when it does not. */
static int reportUnchanged(const struct ProcessState *before, const struct ProcessState *after)
{
    int changedHandlers = 0;
    printf("probe: threads %d -> %d; runtime library %s", before->threads, after->threads,
           after->runtimeMapped ? "mapped" : "not mapped");
    for (int signal = 1; signal < NSIG; ++signal)
        if (before->handlers[signal] != after->handlers[signal])
            printf(changedHandlers++ ? ", %d" : "; handlers changed for signals %d", signal);
    if (changedHandlers == 0)
        fputs("; signal handlers unchanged", stdout);
    putchar('\n');
    return before->threads == after->threads && !after->runtimeMapped && changedHandlers == 0;
}

int main(int argc, char **argv)
{
    void *library;
    DunvarreInitFunction initService;
    DunvarreStartCaptureFunction start;
    DunvarreStopCaptureFunction stop;
    DunvarreShutdownFunction shutdownService;
    int32_t result;
    int expected;
    struct ProcessState before, after;

    int runtimeMayStart = argc > 1 && strcmp(argv[1], "--runtime-may-start") == 0;
    if (runtimeMayStart) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        fputs(
            "usage: dunvarre-init-probe [--runtime-may-start] <library> <expected> [<directory>]\n",
            stderr);
        return 2;
    }
    expected = atoi(argv[2]);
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

    snapshot(&before);
    result = initService();
    start();
    stop();
    shutdownService();
    snapshot(&after);
    printf("probe: init returned %d, the other three returned\n", (int)result);
    if (result != expected)
        return 1;
    return expected != 0 || runtimeMayStart || reportUnchanged(&before, &after) ? 0 : 1;
}
