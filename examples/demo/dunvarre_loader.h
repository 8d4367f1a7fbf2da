/* The library's five entry points, found by name through the loader. */
#ifndef DUNVARRE_DEMO_DUNVARRE_LOADER_H
#define DUNVARRE_DEMO_DUNVARRE_LOADER_H

/* The demo calls the service's shutdown only through a pointer found by name;
 * it never declares a global shutdown() that could clash with the socket one. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

struct dunvarre_api {
    DunvarreInitFunction init;
    DunvarreSetFrameArrivedCallbackFunction setFrameArrivedCallback;
    DunvarreShutdownFunction shutdown;
    DunvarreStartCaptureFunction startCapture;
    DunvarreStopCaptureFunction stopCapture;
};

/* Returns 1 with every entry point filled in, or 0 after saying why on stderr.
 * The library stays loaded until the process exits: the service may keep
 * runtime state of its own, and unloading it just before exit gains nothing. */
int load_dunvarre(struct dunvarre_api *api);

#endif
