/* A DLL whose thread-detach code takes a while, as one that flushes
 * per-thread state does: every thread's exit then holds the loader lock for
 * 20 ms, and a thread that has returned from its function is still on its
 * way out that long. Loaded after Dunvarre.dll, it is told of a thread's
 * exit before the DLLs loaded earlier are. Its event, signalled as each
 * thread's exit reaches it, tells a host that a thread has returned from its
 * function and is on its way out. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static HANDLE exiting;

__declspec(dllexport) HANDLE slowThreadExitEvent(void)
{
    return exiting;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        exiting = CreateEventW(NULL, FALSE, FALSE, NULL); /* auto-reset */
        return exiting != NULL;
    }
    if (reason == DLL_THREAD_DETACH) {
        SetEvent(exiting);
        Sleep(20);
    }
    return TRUE;
}
