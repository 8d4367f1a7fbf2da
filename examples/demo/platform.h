/* Everything in the demo that differs between POSIX and Windows: the library
 * loader, the clock, sleeping, stop signals and the terminal test. */
#ifndef DUNVARRE_DEMO_PLATFORM_H
#define DUNVARRE_DEMO_PLATFORM_H

#include <stddef.h>

#ifdef _WIN32
#  define LIBRARY_NAME "Dunvarre.dll"
#else
#  define LIBRARY_NAME "libDunvarre.so.1"
#endif

/* Symbols travel as a generic function pointer; converting it to each
 * function's own type is a plain function-pointer cast. */
typedef void (*GenericFunction)(void);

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

int stdout_is_terminal(void);

#endif
