/* The public header beside <winsock2.h>, which declares a socket shutdown()
 * of its own. With DUNVARRE_NO_SHUTDOWN_PROTOTYPE both compile in one C
 * translation unit (and in the C++ one, winsock_service.cpp): the socket's
 * shutdown is called by its name, the capture service's through the
 * library's export of that name. */
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <winsock2.h>

#include <stdio.h>

int serviceShutdowns(void); /* winsock_service.cpp */

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "winsock_host: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    WSADATA winsock;
    SOCKET socket_;
    FARPROC found;
    ShutdownFunction captureShutdown;
    int before;

    check(WSAStartup(MAKEWORD(2, 2), &winsock) == 0, "WSAStartup failed");
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    check(socket_ != INVALID_SOCKET, "no socket");
    /* Winsock's shutdown: an unconnected socket cannot be shut down. */
    check(shutdown(socket_, SD_BOTH) == SOCKET_ERROR && WSAGetLastError() == WSAENOTCONN,
          "the socket shutdown did not reach Winsock");
    closesocket(socket_);
    WSACleanup();

    check(init() == 1, "init returned 0"); /* linked through the import library */
    found = GetProcAddress(GetModuleHandleA("Dunvarre.dll"), "shutdown");
    check(found != NULL, "Dunvarre.dll exports no shutdown");
    if (found != NULL) {
        captureShutdown = (ShutdownFunction)(void (*)(void))found;
        before = serviceShutdowns();
        captureShutdown();
        check(serviceShutdowns() == before + 1, "the library's shutdown did not reach the service");
    }
    if (failures == 0)
        puts("winsock_host: both shutdowns reached their own");
    return failures == 0 ? 0 : 1;
}
