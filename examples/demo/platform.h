/* Everything in the demo that differs between POSIX and Windows: the library
 * loader, the clock, sleeping, stop signals, the terminal test, and the
 * thread, semaphore and output stream of the --raw writer. */
#ifndef DUNVARRE_DEMO_PLATFORM_H
#define DUNVARRE_DEMO_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

#ifdef _WIN32
#  define LIBRARY_NAME "Dunvarre.dll"
#else
#  define LIBRARY_NAME "libDunvarre.so.1"
#endif

/* Symbols travel as a generic function pointer; converting it to each
 * function's own type is a plain function-pointer cast. */
typedef void (*GenericFunction)(void);

/* The command line as UTF-8 strings: on Windows from the wide command line
 * (main's argv is in the ANSI code page, which cannot hold every file name),
 * elsewhere argv itself. Kept for the life of the process; NULL when out of
 * memory. */
char **command_line_utf8(int *argc, char **argv);

/* fopen for a UTF-8 path (on Windows through _wfopen); NULL and errno set on
 * failure. */
FILE *open_file_utf8(const char *path, const char *mode);

/* NULL on failure; library_error() then says why. */
void *library_open(void);
GenericFunction library_symbol(void *library, const char *name);
/* The loader's reason for the latest failure, as one line. */
void library_error(char *out, size_t size);

double monotonic_seconds(void);

/* Sleeps until the monotonic deadline, or less: callers loop and re-check
 * stop_signal() after every wake-up. */
void sleep_briefly_until(double deadline);

/* SIGINT and SIGTERM request a stop; a second one ends the process. */
void install_stop_handlers(void);
/* The number of the signal that asked to stop, 0 until then. */
int stop_signal(void);

int stream_is_terminal(FILE *stream);

/* A counting semaphore, starting at 0. Posting never waits. */
struct semaphore;
struct semaphore *semaphore_create(void); /* NULL on failure */
void semaphore_post(struct semaphore *semaphore);
void semaphore_wait(struct semaphore *semaphore); /* to the end, whatever signals come */
void semaphore_destroy(struct semaphore *semaphore);

struct thread;
struct thread *thread_start(void (*run)(void)); /* NULL on failure */
void thread_join(struct thread *thread);        /* and frees it */

/* Bytes go to `stream` as they are (Windows would turn "\n" into "\r\n"
 * on a text stream), and a reader that goes away makes a write fail instead
 * of ending the process (SIGPIPE). */
void use_as_byte_sink(FILE *stream);

#endif
