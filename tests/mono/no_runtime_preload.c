/* Preloaded into a host, this makes the Mono runtime library impossible to
 * load, as on a machine without Mono, while Mono stays installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

typedef void *(*OpenFunction)(const char *, int);

__attribute__((visibility("default"))) void *dlopen(const char *file, int mode)
{
    static OpenFunction next;
    if (file != NULL && strstr(file, "libmonosgen") != NULL)
        return NULL;
    if (next == NULL)
        *(void **)&next = dlsym(RTLD_NEXT, "dlopen");
    return next(file, mode);
}
