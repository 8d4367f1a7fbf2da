/* A host that forks while capture runs, as a daemon that spawns workers
 * does. The child calls every entry point and exits; the parent's capture
 * goes on.
 *
 *   dunvarre-fork-host capture-again|calls-return
 *   dunvarre-fork-host during-first-init TRIALS MICROSECONDS RESULT
 *
 * capture-again (the native service): in the child, stopCapture() returns,
 *   and init() and startCapture() capture again: frames reach the child.
 * calls-return (the managed service, whose runtime does not survive a
 *   fork): in the child every call returns at once, init() returns 0, and
 *   the child exits.
 * Prints "fork-host: passed" and exits 0 when the child exited 0 within ten
 * seconds and the parent got frames before and after the fork.
 *
 * during-first-init: TRIALS fresh processes (this one never calls the
 *   library) each make their first init() on a thread of their own and
 *   fork while it runs, from 0 to MICROSECONDS after it began, spread over
 *   the trials. Each child calls every entry point, its init() must return
 *   RESULT, and it must exit; one that has not ended after 30 seconds counts
 *   as hung. A fork can come before the first init() has begun (its thread
 *   put aside between announcing it and calling it, on a busy machine): such
 *   a child is a process that has made no call, and it must capture as one
 *   when its init() returns 1. Prints how many hung or failed, and
 *   "fork-host: passed" when none did. */
#define _POSIX_C_SOURCE 200809L
#include "dunvarre.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static atomic_int frames;

static void DUNVARRE_CALL countFrame(char *data, int32_t length, int32_t width, int32_t height,
                                     int32_t bits)
{
    (void)data, (void)length, (void)width, (void)height, (void)bits;
    atomic_fetch_add(&frames, 1);
}

static void sleepMilliseconds(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Whether more than `count` frames arrive within five seconds. */
static int framesBeyond(int count)
{
    for (int waited = 0; waited < 5000; waited += 10) {
        if (atomic_load(&frames) > count)
            return 1;
        sleepMilliseconds(10);
    }
    return 0;
}

/* After an init() that returned 1: startCapture, frames within five
 * seconds, stopCapture and shutdown, as a process capturing on its own.
 * Whether the frames came. */
static int capturesOnItsOwn(void)
{
    atomic_store(&frames, 0);
    startCapture();
    const int got = framesBeyond(0);
    stopCapture();
    shutdown();
    return got;
}

static int child(int captureAgain)
{
    stopCapture();
    const int32_t registered = init();
    if (captureAgain) {
        if (registered != 1)
            return 11;
        return capturesOnItsOwn() ? 0 : 12;
    }
    startCapture();
    stopCapture();
    shutdown();
    return registered == 0 ? 0 : 13;
}

/* How a forked child ended, as waitChild() tells it; and, for a trial of
 * during-first-init, that its own first init() failed, or that its child
 * was forked before that init() had begun and captured as a process that
 * has made no call (also that child's exit status). */
enum { childPassed, childHung, childFailed, firstInitFailed, forkedBeforeTheCall };

/* Waits up to `seconds` for `pid`, which is killed if it has not ended;
 * childPassed when it exited 0. Its status is left in `status`. */
static int waitChild(pid_t pid, int seconds, int *status)
{
    pid_t ended = 0;
    for (long waited = 0; waited < seconds * 1000L && ended == 0; waited += 10) {
        ended = waitpid(pid, status, WNOHANG);
        if (ended == 0)
            sleepMilliseconds(10);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
        return childHung;
    }
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? childPassed : childFailed;
}

static atomic_int firstInitBegun;
static int firstInitResult;

static void *firstInit(void *unused)
{
    (void)unused;
    atomic_store(&firstInitBegun, 1);
    firstInitResult = init();
    return NULL;
}

static long long nowMicroseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

/* One trial, in a fresh process: forks `delay` microseconds into the first
 * init(). Exits with what became of the child (childPassed, childHung,
 * childFailed, forkedBeforeTheCall), or firstInitFailed. */
static void forkDuringFirstInit(long delay, int result)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, firstInit, NULL) != 0)
        _exit(childFailed);
    while (!atomic_load(&firstInitBegun)) {
    }
    /* Spun, not slept: a sleep's own delay is longer than the shortest. */
    for (const long long from = nowMicroseconds(); nowMicroseconds() - from < delay;) {
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setFrameArrivedCallback(countFrame);
        const int32_t registered = init();
        if (registered == 1 && result == 0) {
            /* The fork came before the first init() had begun, on a thread
             * put aside between the flag and the call: this child is then a
             * process that has made no call yet, and must capture as one. */
            exit(capturesOnItsOwn() ? forkedBeforeTheCall : 1);
        }
        startCapture();
        stopCapture();
        shutdown();
        exit(registered == result ? 0 : 1);
    }
    int status = 0;
    int ended = pid < 0 ? childFailed : waitChild(pid, 30, &status);
    if (ended == childFailed && WIFEXITED(status) && WEXITSTATUS(status) == forkedBeforeTheCall)
        ended = forkedBeforeTheCall;
    pthread_join(thread, NULL);
    if ((ended == childPassed || ended == forkedBeforeTheCall) && firstInitResult != 1)
        ended = firstInitFailed;
    _exit(ended);
}

static int duringFirstInit(int trials, long microseconds, int result)
{
    enum { atOnce = 4 };
    int outcomes[forkedBeforeTheCall + 1] = {0};
    pid_t running[atOnce] = {0};
    int started = 0, ended = 0;
    while (ended < trials) {
        for (int slot = 0; slot < atOnce && started < trials; ++slot) {
            if (running[slot] != 0)
                continue;
            const long delay = microseconds * started / (trials > 1 ? trials - 1 : 1);
            fflush(stdout);
            running[slot] = fork();
            if (running[slot] == 0)
                forkDuringFirstInit(delay, result);
            if (running[slot] < 0) {
                perror("fork-host: fork");
                return 1;
            }
            ++started;
        }
        int status = 0;
        const pid_t pid = wait(&status);
        for (int slot = 0; slot < atOnce; ++slot)
            if (pid > 0 && running[slot] == pid) {
                running[slot] = 0;
                const int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : childFailed;
                ++outcomes[outcome <= forkedBeforeTheCall ? outcome : childFailed];
                ++ended;
            }
    }
    printf("fork-host: %d of %d children forked 0-%ld us into the first init() hung, %d failed;"
           " %d first init() calls failed; %d forked before it began captured as new processes\n",
           outcomes[childHung], trials, microseconds, outcomes[childFailed],
           outcomes[firstInitFailed], outcomes[forkedBeforeTheCall]);
    if (outcomes[childPassed] + outcomes[forkedBeforeTheCall] != trials)
        return 1;
    puts("fork-host: passed");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "during-first-init") == 0)
        return duringFirstInit(atoi(argv[2]), atol(argv[3]), atoi(argv[4]));
    if (argc != 2 ||
        (strcmp(argv[1], "capture-again") != 0 && strcmp(argv[1], "calls-return") != 0)) {
        fputs("usage: dunvarre-fork-host capture-again|calls-return\n"
              "       dunvarre-fork-host during-first-init TRIALS MICROSECONDS RESULT\n",
              stderr);
        return 2;
    }
    const int captureAgain = strcmp(argv[1], "capture-again") == 0;
    setFrameArrivedCallback(countFrame);
    if (init() != 1) {
        puts("fork-host: FAILED: init() returned 0");
        return 1;
    }
    startCapture();
    if (!framesBeyond(0)) {
        puts("fork-host: FAILED: no frames before the fork");
        return 1;
    }
    fflush(stdout);

    const pid_t pid = fork();
    if (pid == 0)
        exit(child(captureAgain)); /* exit(), not _exit(): the child's exit must work too */
    if (pid < 0) {
        perror("fork-host: fork");
        return 1;
    }
    int status = 0;
    const int ended = waitChild(pid, 10, &status);
    if (ended == childHung) {
        puts("fork-host: FAILED: the child did not end within ten seconds");
        return 1;
    }
    if (ended != childPassed) {
        printf("fork-host: FAILED: the child ended with status %d (signal %d)\n",
               WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return 1;
    }
    const int before = atomic_load(&frames);
    if (!framesBeyond(before)) {
        puts("fork-host: FAILED: the parent's frames stopped after the fork");
        return 1;
    }
    stopCapture();
    shutdown();
    puts("fork-host: passed");
    return 0;
}
