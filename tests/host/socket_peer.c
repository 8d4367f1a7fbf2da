/* Another library in the host's process that uses POSIX sockets. It is
 * linked against the C library only; its shutdown() must reach the C
 * library's socket shutdown whether or not Dunvarre is loaded. It also shows
 * that a C translation unit can include both <sys/socket.h> and the header. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <sys/socket.h>
#include <unistd.h>

/* Nothing calls it: it only shows that the header's type names the capture
 * service's shutdown without colliding with the socket one. */
DunvarreShutdownFunction socketPeerUnusedCaptureShutdown;

__attribute__((visibility("default"))) int socketPeerShutdownWorks(void)
{
    int fds[2];
    char byte;
    int works;

    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    /* After a real shutdown for writing, the peer reads end-of-file at once;
     * had the call gone elsewhere, the read would find no data yet (EAGAIN). */
    works = shutdown(fds[0], SHUT_WR) == 0 && recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
    close(fds[0]);
    close(fds[1]);
    return works;
}
