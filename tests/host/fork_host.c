/* A host that forks while capture runs, as a daemon that spawns workers
 * does. The child calls every entry point and exits; the parent's capture
 * goes on.
 *
 *   dunvarre-fork-host capture-again|calls-return
 *
 * capture-again (the native service): in the child, stopCapture() returns,
 *   and init() and startCapture() capture again: frames reach the child.
 * calls-return (the managed service, whose runtime does not survive a
 *   fork): in the child every call returns at once, init() returns 0, and
 *   the child exits.
 * Prints "fork-host: passed" and exits 0 when the child exited 0 within ten
 * seconds and the parent got frames before and after the fork. */
#define _POSIX_C_SOURCE 200809L
#include "dunvarre.h"

#include <errno.h>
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

static int child(int captureAgain)
{
    stopCapture();
    const int32_t registered = init();
    if (captureAgain) {
        if (registered != 1)
            return 11;
        atomic_store(&frames, 0);
        startCapture();
        const int got = framesBeyond(0);
        stopCapture();
        shutdown();
        return got ? 0 : 12;
    }
    startCapture();
    stopCapture();
    shutdown();
    return registered == 0 ? 0 : 13;
}

int main(int argc, char **argv)
{
    if (argc != 2 ||
        (strcmp(argv[1], "capture-again") != 0 && strcmp(argv[1], "calls-return") != 0)) {
        fputs("usage: dunvarre-fork-host capture-again|calls-return\n", stderr);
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
    pid_t ended = 0;
    for (int waited = 0; waited < 10000 && ended == 0; waited += 10) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0)
            sleepMilliseconds(10);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        puts("fork-host: FAILED: the child did not end within ten seconds");
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
