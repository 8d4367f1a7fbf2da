/* The Winsock half of msvc_host.c, a translation unit of its own as in a
 * host whose sockets code never sees dunvarre.h: Winsock's shutdown on a
 * socket that is not connected, which Winsock must answer with
 * WSAENOTCONN. There is no Windows SDK here, so the few ws2_32 functions are
 * declared as <winsock2.h> does (ws2_32.def is their import library's list). */
#include <stdint.h>

typedef uintptr_t Socket;
__declspec(dllimport) int __stdcall WSAStartup(unsigned short version, void *data);
__declspec(dllimport) int __stdcall WSACleanup(void);
__declspec(dllimport) Socket __stdcall socket(int family, int type, int protocol);
__declspec(dllimport) int __stdcall shutdown(Socket socket, int how);
__declspec(dllimport) int __stdcall closesocket(Socket socket);
__declspec(dllimport) int __stdcall WSAGetLastError(void);

#define AF_INET 2
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define SD_BOTH 2
#define SOCKET_ERROR (-1)
#define INVALID_SOCKET (~(Socket)0)
#define WSAENOTCONN 10057

int socketShutdownReachesWinsock(void);

int socketShutdownReachesWinsock(void)
{
    /* WSADATA: 408 bytes on x64, 400 on x86. */
    _Alignas(8) unsigned char winsock[512];
    int reached = 0;
    if (WSAStartup(0x0202, winsock) != 0)
        return 0;
    const Socket connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection != INVALID_SOCKET) {
        reached = shutdown(connection, SD_BOTH) == SOCKET_ERROR && WSAGetLastError() == WSAENOTCONN;
        closesocket(connection);
    }
    WSACleanup();
    return reached;
}
