/* A host of the managed build, as users write one: Dunvarre loaded by the
 * path it is given (dlopen; LoadLibraryW on Windows), the five found by name,
 * and called. The runtime is whatever the library finds or starts.
 *
 *   dunvarre-init-probe frames <library> <exit status> [<directory>]
 *       init returns 1 (after changing to <directory>, if given); frames of
 *       the default format arrive on a thread of the service's, not the
 *       host's; none after stopCapture.
 *   dunvarre-init-probe unavailable <library> <exit status> [runtime-may-start]
 *       init returns 0, twice; the other three return and no frame arrives.
 *       The set-up could not succeed, so it must have left the process as
 *       it was: no runtime library loaded and, on Linux, the same threads
 *       and signal handlers. runtime-may-start: the failure may come from
 *       inside the runtime (an Oskelin.dll that is not the service), which
 *       is then left running.
 *   dunvarre-init-probe either <library> <exit status>
 *       init may return 1 or 0 (the assemblies beside the library may be
 *       damaged); either way the other three return and the host goes on.
 *   dunvarre-init-probe retry <library> <exit status> <assembly> <copy to>
 *       unavailable first; once the assembly (the service's, or the bridge)
 *       is copied beside the library, init returns 1 and frames arrive.
 *   dunvarre-init-probe held-open <library> <exit status> <Oskelin.dll beside it>
 *       (Windows) as frames, with the service's assembly held open for
 *       writing by another handle (an installer or updater at work), as the
 *       system allows: the library's look at it must not be refused.
 *   dunvarre-init-probe exit-while-capturing <library> <exit status>
 *       returns from main while frames stream: the process ends with the
 *       host's status.
 *   dunvarre-init-probe stays-refused <library> <exit status> <right file> <file beside>
 *       init returns 0 with a wrong assembly beside the library, which the
 *       runtime has loaded; with the right one put in its place (copied over
 *       it on Windows, where the system may refuse that while the file is
 *       mapped; elsewhere renamed over it, as an update replaces a file)
 *       init still returns 0.
 *   dunvarre-init-probe two-copies <library> <exit status> <another copy of the library>
 *       two copies of the library in one process share the one service: the
 *       second one's init takes the first one's frames, and its stop ends them.
 *   dunvarre-init-probe exit-from-thread <library> <exit status> exit|ExitProcess
 *       init returns 1, then a thread of the host's own ends the process with
 *       exit() (or, on Windows, ExitProcess()) while the main thread waits.
 *
 * Every check that fails ends the probe with a status of 100 or more;
 * success with <exit status>, which a crash cannot produce, after a last
 * line that shows the probe got that far (the Mono runtime ends a process
 * whose thread it cannot handle with status 0). Everything the probe prints
 * starts with "probe: ". */
#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#  include <direct.h>
#else
#  define _DEFAULT_SOURCE /* DT_DIR, usleep */
#  include <dirent.h>
#  include <dlfcn.h>
#  include <pthread.h>
#  include <signal.h>
#  include <unistd.h>
#endif
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE

#include "dunvarre.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void fail(int status, const char *what)
{
    fprintf(stderr, "probe: %s\n", what);
    fflush(stderr);
    fflush(stdout);
#ifdef _WIN32
    ExitProcess((UINT)status);
#else
    _Exit(status);
#endif
}

/* What differs between the platforms: loading the library, the host's
 * thread, a pause, and what "the runtime was not touched" means. */
#ifdef _WIN32
typedef DWORD Thread;
static Thread currentThread(void)
{
    return GetCurrentThreadId();
}
static int sameThread(Thread a, Thread b)
{
    return a == b;
}
static void sleepFor(unsigned milliseconds)
{
    Sleep(milliseconds);
}
static int changeDirectory(const char *path)
{
    return _chdir(path) == 0;
}

/* A path as the probe was given it, as a wide string. */
static const wchar_t *wide(const char *text)
{
    static wchar_t converted[2][32768];
    static int next;
    wchar_t *into = converted[next++ % 2];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, into, 32768) == 0)
        fail(100, "a path does not convert");
    return into;
}

typedef HMODULE Module;
static Module openLibrary(const char *path)
{
    return LoadLibraryW(wide(path));
}
static void (*symbol(Module module, const char *name))(void)
{
    return (void (*)(void))GetProcAddress(module, name);
}

/* The process as the set-up found it: no hosting library loaded. */
struct ProcessState {
    int runtimeLoaded;
};
static void snapshot(struct ProcessState *state)
{
    state->runtimeLoaded = GetModuleHandleW(L"mscoree.dll") != NULL;
}
static int reportUnchanged(const struct ProcessState *before, const struct ProcessState *after)
{
    (void)before;
    printf("probe: mscoree.dll %s\n", after->runtimeLoaded ? "loaded" : "not loaded");
    return !after->runtimeLoaded;
}

/* Runs `body` on a new thread of the host's own and waits for it. */
static void (*threadBody)(void);
static DWORD WINAPI runBody(void *unused)
{
    (void)unused;
    threadBody();
    return 0;
}
static int runOnThread(void (*body)(void))
{
    HANDLE thread;
    threadBody = body;
    thread = CreateThread(NULL, 0, runBody, NULL, 0, NULL);
    if (thread == NULL)
        return 0;
    WaitForSingleObject(thread, INFINITE);
    return 1;
}

/* `from` put at `to`, over the file there, as the system allows: 1 when
 * it did, 0 (having said why) when it refused. */
static int replaceFile(const char *from, const char *to)
{
    if (CopyFileW(wide(from), wide(to), FALSE) != 0)
        return 1;
    printf("probe: the wrong file cannot be replaced: error %lu\n", (unsigned long)GetLastError());
    return 0;
}

/* Holds `path` open for writing until the process ends. */
static int holdOpen(const char *path)
{
    return CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL) != INVALID_HANDLE_VALUE;
}
#else
typedef pthread_t Thread;
static Thread currentThread(void)
{
    return pthread_self();
}
static int sameThread(Thread a, Thread b)
{
    return pthread_equal(a, b);
}
static void sleepFor(unsigned milliseconds)
{
    usleep(milliseconds * 1000u);
}
static int changeDirectory(const char *path)
{
    return chdir(path) == 0;
}

typedef void *Module;
static Module openLibrary(const char *path)
{
    Module module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL)
        fprintf(stderr, "probe: %s\n", dlerror());
    return module;
}
static void (*symbol(Module module, const char *name))(void)
{
    void (*found)(void);
    /* Through a data pointer: ISO C has no cast from void * to a function pointer. */
    *(void **)&found = dlsym(module, name);
    return found;
}

/* Runs `body` on a new thread of the host's own and waits for it. */
static void (*threadBody)(void);
static void *runBody(void *unused)
{
    (void)unused;
    threadBody();
    return NULL;
}
static int runOnThread(void (*body)(void))
{
    pthread_t thread;
    threadBody = body;
    if (pthread_create(&thread, NULL, runBody, NULL) != 0)
        return 0;
    pthread_join(thread, NULL);
    return 1;
}

static void copyFile(const char *from, const char *to);

/* `from` put at `to`: copied beside it and renamed over it, as an update
 * replaces a file that may be mapped. */
static int replaceFile(const char *from, const char *to)
{
    char next[4096];
    if (snprintf(next, sizeof next, "%s.new", to) >= (int)sizeof next)
        fail(100, "a path too long");
    copyFile(from, next);
    if (rename(next, to) != 0)
        fail(100, "cannot rename the right file over the wrong one");
    return 1;
}

#  ifndef NSIG
#    define NSIG 65
#  endif
typedef void (*Handler)(void);

/* The process as the set-up found it: its threads, its signal handlers, and
 * no Mono runtime library mapped. */
struct ProcessState {
    int threads;
    int runtimeLoaded;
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
    state->runtimeLoaded = runtimeMapped();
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
           after->runtimeLoaded ? "mapped" : "not mapped");
    for (int signal = 1; signal < NSIG; ++signal)
        if (before->handlers[signal] != after->handlers[signal])
            printf(changedHandlers++ ? ", %d" : "; handlers changed for signals %d", signal);
    if (changedHandlers == 0)
        fputs("; signal handlers unchanged", stdout);
    putchar('\n');
    return before->threads == after->threads && !after->runtimeLoaded && changedHandlers == 0;
}
#endif

static atomic_long frames;
static atomic_long otherFrames;
static atomic_long framesOnHostThread;
static atomic_long wrongFrames;
static Thread hostThread;

static void DUNVARRE_CALL onFrame(char *data, int32_t length, int32_t width, int32_t height,
                                  int32_t bits)
{
    if (data == NULL || width != 640 || height != 480 || bits != 24 || length != width * height * 3)
        ++wrongFrames;
    if (sameThread(currentThread(), hostThread))
        ++framesOnHostThread;
    ++frames;
}

static void DUNVARRE_CALL onOtherFrame(char *data, int32_t length, int32_t width, int32_t height,
                                       int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    ++otherFrames;
}

struct Library {
    DunvarreInitFunction init;
    DunvarreSetFrameArrivedCallbackFunction setFrameArrivedCallback;
    DunvarreStartCaptureFunction startCapture;
    DunvarreStopCaptureFunction stopCapture;
    DunvarreShutdownFunction shutdown;
};

static void (*find(Module module, const char *name))(void)
{
    void (*found)(void) = symbol(module, name);
    if (found == NULL)
        fail(100, "an export is missing");
    return found;
}

static struct Library load(const char *path)
{
    struct Library library;
    Module module = openLibrary(path);
    if (module == NULL)
        fail(100, "cannot load the library by the path given");
    library.init = (DunvarreInitFunction)find(module, "init");
    library.setFrameArrivedCallback =
        (DunvarreSetFrameArrivedCallbackFunction)find(module, "setFrameArrivedCallback");
    library.startCapture = (DunvarreStartCaptureFunction)find(module, "startCapture");
    library.stopCapture = (DunvarreStopCaptureFunction)find(module, "stopCapture");
    library.shutdown = (DunvarreShutdownFunction)find(module, "shutdown");
    return library;
}

static int framesReach(long count, unsigned withinMilliseconds)
{
    for (unsigned waited = 0; frames < count; waited += 5) {
        if (waited > withinMilliseconds)
            return 0;
        sleepFor(5);
    }
    return 1;
}

/* Capture for a few frames, then stopped: no frame after stopCapture. */
static void capture(const struct Library *library)
{
    long atStop;
    library->startCapture();
    if (!framesReach(frames + 3, 20000))
        fail(102, "fewer than 3 frames within 20 s");
    library->stopCapture();
    atStop = frames;
    sleepFor(200);
    if (frames != atStop)
        fail(103, "frames after stopCapture");
    if (framesOnHostThread != 0)
        fail(104, "a frame arrived on the host's own thread");
    if (wrongFrames != 0)
        fail(105, "a frame with other values than the default format's");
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

/* Whether `counter` stays as it is for 300 ms. */
static int staysStill(atomic_long *counter)
{
    long before = *counter;
    sleepFor(300);
    return *counter == before;
}

static int exitStatus;

static void exitWithExit(void)
{
    exit(exitStatus);
}

#ifdef _WIN32
static void exitWithExitProcess(void)
{
    ExitProcess((UINT)exitStatus);
}
#endif

static void captureOnce(const struct Library *library)
{
    library->setFrameArrivedCallback(onFrame);
    if (library->init() != 1)
        fail(101, "init returned 0");
    capture(library);
    library->shutdown();
    printf("probe: init returned 1, %ld frames\n", (long)frames);
}

static void unavailable(const struct Library *library, int runtimeMayStart)
{
    struct ProcessState before, after;
    snapshot(&before);
    library->setFrameArrivedCallback(onFrame);
    if (library->init() != 0 || library->init() != 0)
        fail(101, "init returned 1 where the service cannot be reached");
    library->startCapture();
    sleepFor(200);
    library->stopCapture();
    library->shutdown();
    library->setFrameArrivedCallback(NULL);
    snapshot(&after);
    if (frames != 0)
        fail(102, "a frame arrived");
    if (!runtimeMayStart && !reportUnchanged(&before, &after))
        fail(106, "a set-up that cannot succeed touched the runtime or the process");
    printf("probe: init returned 0, the other three returned\n");
}

/* A copy of `from` at `to`. */
static void copyFile(const char *from, const char *to)
{
    FILE *in = fopen(from, "rb");
    FILE *out = in == NULL ? NULL : fopen(to, "wb");
    char buffer[65536];
    size_t read;
    if (out == NULL)
        fail(100, "cannot copy the assembly beside the library");
    while ((read = fread(buffer, 1, sizeof buffer, in)) > 0)
        if (fwrite(buffer, 1, read, out) != read)
            fail(100, "cannot copy the assembly beside the library");
    fclose(in);
    if (fclose(out) != 0)
        fail(100, "cannot copy the assembly beside the library");
}

int main(int argc, char **argv)
{
    struct Library library;
    const char *mode;
    if (argc < 4)
        fail(100, "usage: dunvarre-init-probe <mode> <library> <exit status> [...]");
    mode = argv[1];
    hostThread = currentThread();
    library = load(argv[2]);

    if (strcmp(mode, "frames") == 0) {
        if (argc > 4 && !changeDirectory(argv[4]))
            fail(100, "cannot change to the directory given");
        captureOnce(&library);
#ifdef _WIN32
    } else if (strcmp(mode, "held-open") == 0 && argc == 5) {
        if (!holdOpen(argv[4]))
            fail(100, "cannot open the service's assembly for writing");
        captureOnce(&library);
#endif
    } else if (strcmp(mode, "unavailable") == 0) {
        unavailable(&library, argc > 4 && strcmp(argv[4], "runtime-may-start") == 0);
    } else if (strcmp(mode, "either") == 0) {
        int result;
        library.setFrameArrivedCallback(onFrame);
        result = library.init();
        library.startCapture();
        sleepFor(100);
        library.stopCapture();
        library.shutdown();
        library.setFrameArrivedCallback(NULL);
        printf("probe: init returned %d, the host goes on\n", result);
    } else if (strcmp(mode, "retry") == 0 && argc == 6) {
        unavailable(&library, 0);
        copyFile(argv[4], argv[5]);
        library.setFrameArrivedCallback(onFrame);
        if (library.init() != 1)
            fail(107, "init returned 0 once the right assembly is there");
        capture(&library);
        printf("probe: init returned 1 on a later call\n");
    } else if (strcmp(mode, "stays-refused") == 0 && argc == 6) {
        unavailable(&library, 1);
        if (replaceFile(argv[4], argv[5]))
            printf("probe: the right file put in place of the wrong one\n");
        library.setFrameArrivedCallback(onFrame);
        if (library.init() != 0)
            fail(107, "init returned 1 after a wrong assembly was loaded");
        printf("probe: init still returned 0\n");
    } else if (strcmp(mode, "two-copies") == 0 && argc == 5) {
        struct Library other = load(argv[4]);
        streaming(&library);
        other.setFrameArrivedCallback(onOtherFrame);
        if (other.init() != 1)
            fail(107, "the second copy's init returned 0");
        sleepFor(300);
        if (otherFrames == 0 || !staysStill(&frames))
            fail(108, "the second copy's init did not take the first one's frames");
        other.stopCapture();
        if (!staysStill(&otherFrames))
            fail(109, "the second copy's stop did not end the first one's capture");
        library.setFrameArrivedCallback(NULL);
        other.setFrameArrivedCallback(NULL);
        printf("probe: two copies, one service: %ld then %ld frames\n", (long)frames,
               (long)otherFrames);
    } else if (strcmp(mode, "exit-from-thread") == 0 && argc == 5) {
        void (*ending)(void) = exitWithExit;
#ifdef _WIN32
        if (strcmp(argv[4], "ExitProcess") == 0)
            ending = exitWithExitProcess;
#endif
        if (ending == exitWithExit && strcmp(argv[4], "exit") != 0)
            fail(100, "exit-from-thread: exit or, on Windows, ExitProcess");
        if (library.init() != 1)
            fail(101, "init returned 0");
        exitStatus = atoi(argv[3]);
        printf("probe: %s from a thread of the host's own\n", argv[4]);
        fflush(stdout);
        if (!runOnThread(ending))
            fail(100, "cannot start a thread");
        fail(107, "the thread that ended the process returned");
    } else if (strcmp(mode, "exit-while-capturing") == 0) {
        streaming(&library);
        printf("probe: leaving while frames stream\n");
    } else {
        fail(100, "unknown mode");
    }
    fflush(stdout);
    return atoi(argv[3]);
}
