/* A host with signals of its own, as daemons and shells' background jobs
 * have, calling the managed build of Dunvarre (which starts the Mono runtime
 * at init()). Each mode prints its lines with the prefix "signal-host: ";
 * signal_test.sh runs it in a directory of its own and checks its status,
 * that nothing else reached standard output and that no file was left.
 *
 *   dunvarre-signal-host daemon [THREADS]|dispositions|blocked-threads|quit-default|crash
 *
 * daemon: blocks CHLD, INT, TERM, PIPE and QUIT and reads them through a
 *   signalfd; with THREADS, runs that many threads in all (the others idle,
 *   started after the signals were blocked) before the first call. After
 *   init() its thread's mask is as it was, every thread of the process (the
 *   runtime's too) blocks those signals, and the signalfd sees each of 200
 *   children's exits, a SIGTERM and a SIGPIPE sent to the process and a
 *   broken pipe's SIGPIPE, while frames flow; garbage collections run and
 *   frames go on. Prints "passed".
 * dispositions: a SIGPIPE handler of its own, and SIGQUIT and two
 *   real-time signals ignored, as a shell or an exec leaves them. After
 *   init() the handler still runs on a broken pipe, the ignored signals are
 *   still ignored (raised, the process goes on and prints nothing), and
 *   every disposition but those the runtime took (SIGSEGV, SIGFPE and the
 *   real-time signals whose handlers now lie in the runtime's library) is
 *   as it was. Prints "passed".
 * blocked-threads: a host thread with every signal blocked starts the
 *   runtime and capture; another, with all but INT, TERM, SEGV and FPE
 *   blocked, calls init() later. Both stay in host code, and 100 full
 *   collections run from a third thread while frames flow: none may wait
 *   for them for ever. After their calls each of the two blocks what it
 *   blocked but the runtime's own signals. Prints "passed".
 * quit-default: SIGQUIT at its default; sent during capture, it ends the
 *   process as it would without the library (status 128 + SIGQUIT).
 * crash: the host's callback faults on the capture thread; the process ends
 *   by a signal and leaves no file in its working directory. */
#define _GNU_SOURCE
#include "dunvarre.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t pipeSignals;
static volatile sig_atomic_t frames;

static void countPipeSignal(int signal)
{
    (void)signal;
    ++pipeSignals;
}

static void DUNVARRE_CALL countFrame(char *data, int32_t length, int32_t width, int32_t height,
                                     int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    ++frames;
}

static int *volatile nowhere; /* null, and the compiler cannot tell */

static void DUNVARRE_CALL faultingCallback(char *data, int32_t length, int32_t width,
                                           int32_t height, int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    *nowhere = 1; /* a native fault on the capture thread */
}

static int failed(const char *what)
{
    printf("signal-host: FAILED: %s\n", what);
    return 1;
}

/* Sleeps `milliseconds` to a deadline: the runtime's signals end sleeps early. */
static void sleepFor(long milliseconds)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
    }
}

static long long nowMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* How long the checks below wait for a frame: a busy machine may keep the
 * capture thread from running for a while, a fault keeps it stopped. */
enum { framesWaitMilliseconds = 20000 };

/* Whether a frame comes after the first `before` within the wait above. */
static int framesPass(int before)
{
    for (int waited = 0; frames == before && waited < framesWaitMilliseconds; waited += 10)
        sleepFor(10);
    return frames != before;
}

static int startCapturing(void)
{
    setFrameArrivedCallback(countFrame);
    if (init() != 1)
        return 0;
    startCapture();
    return framesPass(0);
}

/* Writes to a pipe whose reading end is closed: a SIGPIPE to this thread. */
static int writeToBrokenPipe(void)
{
    int ends[2];
    if (pipe(ends) != 0)
        return 0;
    close(ends[0]);
    const ssize_t written = write(ends[1], "x", 1);
    const int error = errno;
    close(ends[1]);
    return written < 0 && error == EPIPE;
}

/* Whether every thread of the process blocks each signal of `own`, as the
 * kernel has their masks: a thread that does not takes those signals from
 * the signalfd. Prints each thread that does not. */
static int allThreadsBlock(const sigset_t *own)
{
    unsigned long long wanted = 0;
    for (int signal = 1; signal <= 64; ++signal)
        if (sigismember(own, signal) == 1)
            wanted |= 1ULL << (signal - 1);
    int all = 1;
    DIR *tasks = opendir("/proc/self/task");
    for (struct dirent *task; tasks != NULL && (task = readdir(tasks)) != NULL;) {
        char path[300], line[256], name[64] = "?";
        unsigned long long blocked = 0;
        if (task->d_name[0] == '.')
            continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/status", task->d_name);
        FILE *status = fopen(path, "r");
        while (status != NULL && fgets(line, sizeof line, status) != NULL) {
            if (strncmp(line, "Name:", 5) == 0)
                sscanf(line + 5, " %63[^\n]", name);
            else if (strncmp(line, "SigBlk:", 7) == 0)
                blocked = strtoull(line + 7, NULL, 16);
        }
        if (status != NULL)
            fclose(status);
        if ((blocked & wanted) != wanted) {
            printf("signal-host: thread '%s' leaves signals %#llx unblocked\n", name,
                   wanted & ~blocked);
            all = 0;
        }
    }
    if (tasks != NULL)
        closedir(tasks);
    return all && tasks != NULL;
}

/* The next signal the signalfd reads within five seconds, or 0. */
static int nextSignal(int signals)
{
    struct pollfd ready = {signals, POLLIN, 0};
    struct signalfd_siginfo info;
    int polled;
    while ((polled = poll(&ready, 1, 5000)) < 0 && errno == EINTR) {
    }
    if (polled != 1 || read(signals, &info, sizeof info) != (ssize_t)sizeof info)
        return 0;
    return (int)info.ssi_signo;
}

/* Host threads that only wait, as a server's pool does, on small stacks. */
static pthread_mutex_t idleLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t idleEnd = PTHREAD_COND_INITIALIZER;
static int idleMayEnd;

static void *idleThread(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&idleLock);
    while (!idleMayEnd)
        pthread_cond_wait(&idleEnd, &idleLock);
    pthread_mutex_unlock(&idleLock);
    return NULL;
}

/* Starts `count` idle threads into `threads`; how many started. */
static int startIdleThreads(pthread_t *threads, int count)
{
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 64 * 1024);
    int started = 0;
    while (started < count && pthread_create(&threads[started], &small, idleThread, NULL) == 0)
        ++started;
    pthread_attr_destroy(&small);
    return started;
}

static void endIdleThreads(pthread_t *threads, int count)
{
    pthread_mutex_lock(&idleLock);
    idleMayEnd = 1;
    pthread_cond_broadcast(&idleEnd);
    pthread_mutex_unlock(&idleLock);
    for (int i = 0; i < count; ++i)
        pthread_join(threads[i], NULL);
}

/* Starts a child that exits at once, `children` times, and reads its
 * SIGCHLD each time. */
static int eachChildSeen(int signals, int children)
{
    char *const argv[] = {"true", NULL};
    for (int seen = 0; seen < children; ++seen) {
        pid_t child;
        if (posix_spawn(&child, "/bin/true", NULL, NULL, argv, environ) != 0) {
            puts("signal-host: cannot start a child");
            return 0;
        }
        const int signal = nextSignal(signals);
        waitpid(child, NULL, 0);
        if (signal != SIGCHLD) {
            printf("signal-host: the signalfd saw %d of %d children's exits\n", seen, children);
            return 0;
        }
    }
    return 1;
}

static int daemonMode(int threadCount)
{
    sigset_t own, before, after;
    sigemptyset(&own);
    sigaddset(&own, SIGCHLD);
    sigaddset(&own, SIGINT);
    sigaddset(&own, SIGTERM);
    sigaddset(&own, SIGPIPE);
    sigaddset(&own, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &own, NULL);
    pthread_sigmask(SIG_SETMASK, NULL, &before);
    const int signals = signalfd(-1, &own, SFD_CLOEXEC);
    if (signals < 0)
        return failed("no signalfd");
    const int idleCount = threadCount - 1;
    pthread_t *idle = calloc(idleCount > 0 ? (size_t)idleCount : 1, sizeof *idle);
    if (idle == NULL || startIdleThreads(idle, idleCount) != idleCount)
        return failed("cannot start the host's threads");

    if (!startCapturing())
        return failed("no frames after init() and startCapture()");
    pthread_sigmask(SIG_SETMASK, NULL, &after);
    for (int signal = 1; signal < SIGRTMIN; ++signal)
        if (sigismember(&before, signal) != sigismember(&after, signal)) {
            printf("signal-host: signal %d (%s) is %s blocked after init()\n", signal,
                   strsignal(signal), sigismember(&after, signal) ? "now" : "no longer");
            return failed("init() changed the thread's signal mask");
        }

    if (!allThreadsBlock(&own))
        return failed("a thread of the process takes the daemon's signals");
    if (!eachChildSeen(signals, 200))
        return failed("the signalfd did not see every child's exit");
    kill(getpid(), SIGTERM);
    if (nextSignal(signals) != SIGTERM)
        return failed("the signalfd did not see SIGTERM");
    kill(getpid(), SIGPIPE);
    if (nextSignal(signals) != SIGPIPE)
        return failed("the signalfd did not see a SIGPIPE sent to the process");
    if (!writeToBrokenPipe() || nextSignal(signals) != SIGPIPE)
        return failed("the signalfd did not see SIGPIPE");

    /* Full collections, run from this thread (which the library attached):
     * each stops every thread the runtime knows, this one among them, by
     * the signals it left deliverable. */
    void (*collect)(int);
    *(void **)&collect = dlsym(RTLD_DEFAULT, "mono_gc_collect");
    if (collect == NULL)
        return failed("no mono_gc_collect in the process");
    /* Twenty at least, and on until a frame has come while they run. */
    const int framesBefore = frames;
    const long long until = nowMilliseconds() + framesWaitMilliseconds;
    for (int round = 0; round < 20 || (frames == framesBefore && nowMilliseconds() < until);
         ++round) {
        collect(1);
        sleepFor(10);
    }
    if (frames == framesBefore)
        return failed("no frames while collections ran");

    stopCapture();
    shutdown();
    endIdleThreads(idle, idleCount);
    free(idle);
    puts("signal-host: daemon: passed");
    return 0;
}

static void (*handlerOf(const struct sigaction *action))(void)
{
    return (action->sa_flags & SA_SIGINFO) ? (void (*)(void))action->sa_sigaction
                                           : (void (*)(void))action->sa_handler;
}

/* Whether the runtime handles `signal` now: a handler of its own, in the
 * library (or program) its functions are in. */
static int runtimeHandles(int signal)
{
    struct sigaction now;
    Dl_info handler, runtime;
    void *function = dlsym(RTLD_DEFAULT, "mono_get_root_domain");
    if (sigaction(signal, NULL, &now) != 0 || function == NULL || dladdr(function, &runtime) == 0)
        return 0;
    void (*address)(void) = handlerOf(&now);
    return address != (void (*)(void))SIG_DFL && address != (void (*)(void))SIG_IGN &&
           dladdr(*(void **)&address, &handler) != 0 && handler.dli_fbase == runtime.dli_fbase;
}

/* The signals the runtime keeps its own handlers for: faults in managed
 * code (SIGSEGV for null references, SIGFPE for arithmetic) and the
 * real-time signals through which it stops threads for collections. */
static int runtimeNeeds(int signal)
{
    return signal == SIGSEGV || signal == SIGFPE || (signal >= SIGRTMIN && runtimeHandles(signal));
}

static int dispositionsMode(void)
{
    struct sigaction pipeAction, before[NSIG], after;
    memset(&pipeAction, 0, sizeof pipeAction);
    pipeAction.sa_handler = countPipeSignal;
    sigaction(SIGPIPE, &pipeAction, NULL);
    const int ignored[] = {SIGQUIT, SIGRTMIN + 1, SIGRTMIN + 5};
    const int ignoredCount = (int)(sizeof ignored / sizeof ignored[0]);
    for (int i = 0; i < ignoredCount; ++i)
        signal(ignored[i], SIG_IGN);
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, NULL, &before[signal]);

    if (!startCapturing())
        return failed("no frames after init() and startCapture()");
    int changed = 0;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigaction(signal, NULL, &after) == 0 && !runtimeNeeds(signal) &&
            handlerOf(&after) != handlerOf(&before[signal])) {
            printf("signal-host: the disposition of signal %d (%s) changed\n", signal,
                   strsignal(signal));
            ++changed;
        }
    int runtimeRealTime = 0;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        runtimeRealTime += runtimeHandles(signal);
    if (changed != 0)
        return failed("init() changed dispositions the runtime does not need");
    if (runtimeRealTime == 0)
        return failed("the runtime handles no real-time signal");
    for (int i = 0; i < ignoredCount; ++i)
        if (sigaction(ignored[i], NULL, &after) != 0 ||
            handlerOf(&after) != (void (*)(void))SIG_IGN) {
            printf("signal-host: signal %d (%s) is no longer ignored\n", ignored[i],
                   strsignal(ignored[i]));
            ++changed;
        }
    if (changed != 0)
        return failed("init() changed the disposition of a signal the host ignores");
    if (!writeToBrokenPipe() || pipeSignals != 1)
        return failed("the host's SIGPIPE handler did not run");
    for (int i = 0; i < ignoredCount; ++i)
        kill(getpid(), ignored[i]);
    sleepFor(500);
    if (!framesPass(frames))
        return failed("frames stopped after SIGQUIT");
    stopCapture();
    shutdown();
    puts("signal-host: dispositions: passed");
    return 0;
}

/* A host thread of blocked-threads: blocks `mask`, calls init() and
 * startCapture(), keeps the mask it then has, and waits in host code until
 * told to end. */
struct BlockedThread {
    sigset_t mask;
    int result;
    sigset_t after;
    pthread_t thread;
};

static pthread_mutex_t blockedLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t blockedChanged = PTHREAD_COND_INITIALIZER;
static int blockedCalled, blockedMayEnd;

static void *blockedThread(void *argument)
{
    struct BlockedThread *self = argument;
    pthread_sigmask(SIG_SETMASK, &self->mask, NULL);
    self->result = startCapturing();
    pthread_sigmask(SIG_SETMASK, NULL, &self->after);
    pthread_mutex_lock(&blockedLock);
    ++blockedCalled;
    pthread_cond_broadcast(&blockedChanged);
    while (!blockedMayEnd)
        pthread_cond_wait(&blockedChanged, &blockedLock);
    pthread_mutex_unlock(&blockedLock);
    return NULL;
}

/* Starts `host` and waits until it is the `count`th to have made its calls. */
static int startBlockedThread(struct BlockedThread *host, int count)
{
    if (pthread_create(&host->thread, NULL, blockedThread, host) != 0)
        return 0;
    pthread_mutex_lock(&blockedLock);
    while (blockedCalled < count)
        pthread_cond_wait(&blockedChanged, &blockedLock);
    pthread_mutex_unlock(&blockedLock);
    return 1;
}

/* Ends the process with a failure if the collections have not ended in time. */
static volatile sig_atomic_t collectionsDone;

static void *watchdog(void *unused)
{
    (void)unused;
    for (int waited = 0; waited < 30000 && !collectionsDone; waited += 10)
        sleepFor(10);
    if (!collectionsDone) {
        failed("a collection waits for a host thread that blocks the runtime's signals");
        fflush(stdout);
        _exit(1);
    }
    return NULL;
}

static int blockedThreadsMode(void)
{
    struct BlockedThread starter, later;
    memset(&starter, 0, sizeof starter);
    memset(&later, 0, sizeof later);
    sigfillset(&starter.mask);
    sigfillset(&later.mask);
    sigdelset(&later.mask, SIGINT);
    sigdelset(&later.mask, SIGTERM);
    sigdelset(&later.mask, SIGSEGV);
    sigdelset(&later.mask, SIGFPE);

    if (!startBlockedThread(&starter, 1) || !starter.result)
        return failed("no frames after init() and startCapture() on a thread blocking all signals");
    if (!startBlockedThread(&later, 2) || !later.result)
        return failed("no frames after init() and startCapture() on a second blocking thread");

    void (*collect)(int);
    *(void **)&collect = dlsym(RTLD_DEFAULT, "mono_gc_collect");
    if (collect == NULL)
        return failed("no mono_gc_collect in the process");
    pthread_t guard;
    if (pthread_create(&guard, NULL, watchdog, NULL) != 0)
        return failed("cannot start a thread");
    stopCapture(); /* attaches this thread, which then collects */
    startCapture();
    /* A hundred at least, and on until a frame has come while they run. */
    const int framesBefore = frames;
    const long long until = nowMilliseconds() + framesWaitMilliseconds;
    for (int round = 0; round < 100 || (frames == framesBefore && nowMilliseconds() < until);
         ++round)
        collect(1);
    collectionsDone = 1;
    pthread_join(guard, NULL);
    if (frames == framesBefore)
        return failed("no frames while collections ran");

    const struct BlockedThread *hosts[] = {&starter, &later};
    for (int h = 0; h < 2; ++h)
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN))
                continue; /* never blocked, or the C library's own */
            const int wanted = runtimeNeeds(signal) ? 0 : sigismember(&hosts[h]->mask, signal);
            if (sigismember(&hosts[h]->after, signal) != wanted) {
                printf("signal-host: signal %d (%s) is %s blocked in host thread %d\n", signal,
                       strsignal(signal), wanted ? "no longer" : "still", h + 1);
                return failed("a host thread's mask after its calls");
            }
        }

    pthread_mutex_lock(&blockedLock);
    blockedMayEnd = 1;
    pthread_cond_broadcast(&blockedChanged);
    pthread_mutex_unlock(&blockedLock);
    pthread_join(starter.thread, NULL);
    pthread_join(later.thread, NULL);
    stopCapture();
    shutdown();
    puts("signal-host: blocked-threads: passed");
    return 0;
}

static int quitDefaultMode(void)
{
    signal(SIGQUIT, SIG_DFL);
    if (!startCapturing())
        return failed("no frames after init() and startCapture()");
    puts("signal-host: quit-default: sending SIGQUIT");
    fflush(stdout);
    kill(getpid(), SIGQUIT);
    sleepFor(3000);
    return failed("the process lived on after SIGQUIT");
}

static int crashMode(void)
{
    setFrameArrivedCallback(faultingCallback);
    if (init() != 1)
        return failed("init() failed");
    puts("signal-host: crash: starting a capture whose callback faults");
    fflush(stdout);
    startCapture();
    sleepFor(10000);
    return failed("the process lived on after a fault");
}

int main(int argc, char **argv)
{
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "daemon") == 0)
        return daemonMode(argc == 3 ? atoi(argv[2]) : 1);
    if (argc == 2 && strcmp(argv[1], "dispositions") == 0)
        return dispositionsMode();
    if (argc == 2 && strcmp(argv[1], "blocked-threads") == 0)
        return blockedThreadsMode();
    if (argc == 2 && strcmp(argv[1], "quit-default") == 0)
        return quitDefaultMode();
    if (argc == 2 && strcmp(argv[1], "crash") == 0)
        return crashMode();
    fputs("usage: dunvarre-signal-host daemon [THREADS]|dispositions|blocked-threads|quit-default|"
          "crash\n",
          stderr);
    return 2;
}
