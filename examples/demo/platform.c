#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#  define _POSIX_C_SOURCE 200809L /* clock_nanosleep, sigaction, fileno, threads, semaphores */
#endif

#include "platform.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <errno.h>
#  include <fcntl.h>
#  include <io.h>
#  include <limits.h>
#  include <windows.h>
#  include <shellapi.h>
#else
#  include <dlfcn.h>
#  include <errno.h>
#  include <pthread.h>
#  include <semaphore.h>
#  include <time.h>
#  include <unistd.h>
#endif

/* Set from the signal handler, read by the main loop and the sleep. */
static volatile sig_atomic_t stop_requested;

#ifdef _WIN32

/* `text` as UTF-16 in a new string; NULL when it is not UTF-8 or memory
 * runs out. */
static wchar_t *wide_from_utf8(const char *text)
{
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    wchar_t *wide = size > 0 ? malloc((size_t)size * sizeof *wide) : NULL;
    if (wide && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, size) != size) {
        free(wide);
        wide = NULL;
    }
    return wide;
}

static char *utf8_from_wide(const wchar_t *wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
    char *text = size > 0 ? malloc((size_t)size) : NULL;
    if (text && WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, size, NULL, NULL) != size) {
        free(text);
        text = NULL;
    }
    return text;
}

char **command_line_utf8(int *argc, char **argv)
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    char **utf8 = wide ? calloc((size_t)count + 1, sizeof *utf8) : NULL;
    (void)argv;
    for (int i = 0; utf8 && i < count; ++i) {
        if (!(utf8[i] = utf8_from_wide(wide[i]))) {
            while (i > 0)
                free(utf8[--i]);
            free(utf8);
            utf8 = NULL;
        }
    }
    LocalFree(wide);
    if (utf8)
        *argc = count;
    return utf8;
}

FILE *open_file_utf8(const char *path, const char *mode)
{
    wchar_t *wide_path = wide_from_utf8(path);
    wchar_t *wide_mode = wide_from_utf8(mode);
    FILE *file = NULL;
    if (wide_path && wide_mode)
        file = _wfopen(wide_path, wide_mode);
    else
        errno = EINVAL;
    free(wide_path);
    free(wide_mode);
    return file;
}

void *library_open(void)
{
    return (void *)LoadLibraryA(LIBRARY_NAME);
}

GenericFunction library_symbol(void *library, const char *name)
{
    /* Through void (*)(void) so that the cast from FARPROC stays quiet. */
    return (GenericFunction)(void (*)(void))GetProcAddress((HMODULE)library, name);
}

void library_error(char *out, size_t size)
{
    const DWORD code = GetLastError();
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  code, 0, out, (DWORD)size, NULL);
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r' ||
                          out[length - 1] == ' ' || out[length - 1] == '.'))
        out[--length] = '\0'; /* system messages end in ".\r\n" */
    if (length == 0)
        snprintf(out, size, "Windows error %lu", (unsigned long)code);
}

double monotonic_seconds(void)
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

/* Signals do not interrupt Sleep(), so it sleeps in short slices and the
 * caller's loop, which re-checks the stop flag, sleeps again. */
void sleep_briefly_until(double deadline)
{
    double left = deadline - monotonic_seconds();
    if (left > 0.05)
        left = 0.05;
    if (left > 0)
        Sleep((DWORD)(left * 1000.0) + 1);
}

int stream_is_terminal(FILE *stream)
{
    return _isatty(_fileno(stream));
}

struct semaphore {
    HANDLE handle;
};

struct semaphore *semaphore_create(void)
{
    struct semaphore *semaphore = malloc(sizeof *semaphore);
    if (semaphore && !(semaphore->handle = CreateSemaphoreA(NULL, 0, LONG_MAX, NULL))) {
        free(semaphore);
        semaphore = NULL;
    }
    return semaphore;
}

void semaphore_post(struct semaphore *semaphore)
{
    ReleaseSemaphore(semaphore->handle, 1, NULL);
}

void semaphore_wait(struct semaphore *semaphore)
{
    WaitForSingleObject(semaphore->handle, INFINITE);
}

void semaphore_destroy(struct semaphore *semaphore)
{
    CloseHandle(semaphore->handle);
    free(semaphore);
}

struct thread {
    HANDLE handle;
    void (*run)(void);
};

static DWORD WINAPI thread_main(LPVOID thread)
{
    ((struct thread *)thread)->run();
    return 0;
}

struct thread *thread_start(void (*run)(void))
{
    struct thread *thread = malloc(sizeof *thread);
    if (!thread)
        return NULL;
    thread->run = run;
    thread->handle = CreateThread(NULL, 0, thread_main, thread, 0, NULL);
    if (!thread->handle) {
        free(thread);
        return NULL;
    }
    return thread;
}

void thread_join(struct thread *thread)
{
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    free(thread);
}

void use_as_byte_sink(FILE *stream)
{
    _setmode(_fileno(stream), _O_BINARY);
}

#else /* POSIX */

char **command_line_utf8(int *argc, char **argv)
{
    (void)argc;
    return argv;
}

FILE *open_file_utf8(const char *path, const char *mode)
{
    return fopen(path, mode);
}

void *library_open(void)
{
    return dlopen(LIBRARY_NAME, RTLD_NOW);
}

GenericFunction library_symbol(void *library, const char *name)
{
    /* ISO C has no cast from an object pointer to a function pointer; copying
     * the representation is the conversion POSIX guarantees for dlsym. */
    _Static_assert(sizeof(void *) == sizeof(GenericFunction),
                   "function and object pointers differ in size");
    GenericFunction function;
    void *address;
    dlerror();
    address = dlsym(library, name);
    memcpy(&function, &address, sizeof function);
    return function;
}

void library_error(char *out, size_t size)
{
    const char *message = dlerror();
    snprintf(out, size, "%s", message ? message : "unknown loader error");
}

double monotonic_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Sleeps to an absolute deadline, so a signal that interrupts the sleep
 * (EINTR) costs nothing: the retry sleeps to the same deadline. Signals come
 * from more than Ctrl-C (a managed runtime in the process uses them between
 * its threads), so only a stop request ends the sleep early. */
void sleep_briefly_until(double deadline)
{
    struct timespec until;
    until.tv_sec = (time_t)deadline; /* truncation: the deadline is positive */
    until.tv_nsec = (long)((deadline - (double)until.tv_sec) * 1e9);
    if (until.tv_nsec > 999999999L)
        until.tv_nsec = 999999999L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR &&
           !stop_requested) {
    }
}

int stream_is_terminal(FILE *stream)
{
    return isatty(fileno(stream));
}

struct semaphore {
    sem_t sem;
};

struct semaphore *semaphore_create(void)
{
    struct semaphore *semaphore = malloc(sizeof *semaphore);
    if (semaphore && sem_init(&semaphore->sem, 0, 0) != 0) {
        free(semaphore);
        semaphore = NULL;
    }
    return semaphore;
}

void semaphore_post(struct semaphore *semaphore)
{
    sem_post(&semaphore->sem);
}

/* Signals (Ctrl-C, a managed runtime's own) may end a wait early. */
void semaphore_wait(struct semaphore *semaphore)
{
    while (sem_wait(&semaphore->sem) != 0 && errno == EINTR) {
    }
}

void semaphore_destroy(struct semaphore *semaphore)
{
    sem_destroy(&semaphore->sem);
    free(semaphore);
}

struct thread {
    pthread_t handle;
    void (*run)(void);
};

static void *thread_main(void *thread)
{
    ((struct thread *)thread)->run();
    return NULL;
}

struct thread *thread_start(void (*run)(void))
{
    struct thread *thread = malloc(sizeof *thread);
    if (!thread)
        return NULL;
    thread->run = run;
    if (pthread_create(&thread->handle, NULL, thread_main, thread) != 0) {
        free(thread);
        return NULL;
    }
    return thread;
}

void thread_join(struct thread *thread)
{
    pthread_join(thread->handle, NULL);
    free(thread);
}

void use_as_byte_sink(FILE *stream)
{
    (void)stream;
    signal(SIGPIPE, SIG_IGN);
}

#endif

static void on_stop_signal(int signal_number)
{
    stop_requested = signal_number;
}

void install_stop_handlers(void)
{
#ifdef _WIN32
    /* The Windows C runtime resets a handler to the default after it runs,
     * so a second Ctrl-C ends a stuck process, as SA_RESETHAND does below. */
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
#else
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    /* No SA_RESTART: the sleep wakes up and the stop is noticed promptly.
     * SA_RESETHAND: a second Ctrl-C kills the demo if stopping hangs. */
    action.sa_flags = (int)SA_RESETHAND; /* an unsigned constant on glibc */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
#endif
}

int stop_signal(void)
{
    return (int)stop_requested;
}
