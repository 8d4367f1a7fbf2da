/* One case of the public header beside a Windows header, compiled once per
 * case of the table in CMakeLists.txt, in C and as C++, each case a function
 * of its own (HEADER_CASE) that winsock_host.c runs.
 *
 *   CASE_WINSOCK2        <winsock2.h>, else <windows.h>
 *   CASE_HEADER_FIRST    that header before dunvarre.h, else after it
 *   WIN32_LEAN_AND_MEAN  without it, <windows.h> includes <winsock.h>
 *   DUNVARRE_NO_SHUTDOWN_PROTOTYPE
 *                        where a socket shutdown() is declared
 *
 * Each case calls what its translation unit sees as shutdown: Winsock's when
 * a socket shutdown is declared (an unconnected socket cannot be shut down),
 * and then the capture service's through the library's export of that name;
 * the capture service's by its name where no socket shutdown is in sight. */
#if defined(CASE_WINSOCK2)
#  define CASE_WINDOWS_HEADER <winsock2.h>
#else
#  define CASE_WINDOWS_HEADER <windows.h>
#endif

#if defined(CASE_HEADER_FIRST)
#  include CASE_WINDOWS_HEADER
#  include "dunvarre.h"
#else
#  include "dunvarre.h"
#  include CASE_WINDOWS_HEADER
#endif

#include <stdio.h>

/* What the table says of each case: a socket shutdown is in sight exactly
 * where the case leaves the header's prototype out. */
#if defined(_WINSOCKAPI_) != defined(DUNVARRE_NO_SHUTDOWN_PROTOTYPE)
#  error "a socket shutdown() is declared where the table says none is, or the other way round"
#endif

#define CASE_NAME_OF(name) #name
#define CASE_NAME_STRING(name) CASE_NAME_OF(name)

#ifdef __cplusplus
extern "C" {
#endif
int serviceShutdowns(void); /* winsock_service.cpp */
int HEADER_CASE(void);
#ifdef __cplusplus
}
#endif

static int failed(const char *what)
{
    fprintf(stderr, "winsock_host: %s: %s\n", CASE_NAME_STRING(HEADER_CASE), what);
    return 1;
}

int HEADER_CASE(void)
{
    int failures = 0;
    const int before = serviceShutdowns();
#if defined(DUNVARRE_NO_SHUTDOWN_PROTOTYPE)
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0)
        return failed("WSAStartup failed");
    const SOCKET socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) {
        failures += failed("no socket");
    } else {
        /* 2 is SD_BOTH, which <winsock.h> does not name. */
        if (shutdown(socket_, 2) != SOCKET_ERROR || WSAGetLastError() != WSAENOTCONN)
            failures += failed("the socket shutdown did not reach Winsock");
        closesocket(socket_);
    }
    WSACleanup();

    const FARPROC found = GetProcAddress(GetModuleHandleA("Dunvarre.dll"), "shutdown");
    if (found == NULL)
        return failures + failed("Dunvarre.dll exports no shutdown");
    ((DunvarreShutdownFunction)(void (*)(void))found)();
#else
    shutdown();
#endif
    if (serviceShutdowns() != before + 1)
        failures += failed("the library's shutdown did not reach the service");
    return failures;
}
