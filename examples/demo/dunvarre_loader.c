/*
 * Opens the library through the platform loader and looks up its entry points by name, one
 * load_symbol() call each, before filling in the caller's struct. The first step that fails prints
 * its reason to stderr and ends the load with 0.
 */
#include "dunvarre_loader.h"

#include "platform.h"
#include "program_name.h"

#include <stdio.h>

static int load_symbol(void *library, const char *name, GenericFunction *out)
{
    char reason[512];
    *out = library_symbol(library, name);
    if (*out)
        return 1;
    library_error(reason, sizeof reason);
    fprintf(stderr, PROG ": %s has no entry point '%s': %s\n", LIBRARY_NAME, name, reason);
    return 0;
}

int load_dunvarre(struct dunvarre_api *api)
{
    char reason[512];
    GenericFunction init_fn, set_callback_fn, shutdown_fn, start_fn, stop_fn;
    void *library = library_open();
    if (!library) {
        library_error(reason, sizeof reason);
        fprintf(stderr, PROG ": cannot load %s: %s\n", LIBRARY_NAME, reason);
        return 0;
    }
    /* The chain stops at the first name that is not found, so only one message appears, and api is
       not written until every lookup has succeeded. */
    if (!load_symbol(library, "init", &init_fn) ||
        !load_symbol(library, "setFrameArrivedCallback", &set_callback_fn) ||
        !load_symbol(library, "shutdown", &shutdown_fn) ||
        !load_symbol(library, "startCapture", &start_fn) ||
        !load_symbol(library, "stopCapture", &stop_fn))
        return 0;
    /* The lookups yield a generic function type; each pointer must be cast to its real signature
       before it is called, since a call through a mismatched type is undefined. */
    api->init = (DunvarreInitFunction)init_fn;
    api->setFrameArrivedCallback = (DunvarreSetFrameArrivedCallbackFunction)set_callback_fn;
    api->shutdown = (DunvarreShutdownFunction)shutdown_fn;
    api->startCapture = (DunvarreStartCaptureFunction)start_fn;
    api->stopCapture = (DunvarreStopCaptureFunction)stop_fn;
    return 1;
}
