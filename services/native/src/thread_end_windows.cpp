// Windows: what ended a capture thread without its announcement.
#include "thread_end.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <pthread.h>

#include <new>
#include <vector>

// ntdll's own answer to "is the process ending?": true from the moment
// ExitProcess has ended the other threads until the process is gone. Not in
// mingw-w64's headers; exported by ntdll.dll (and by Wine's) since Windows XP.
extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress(void);

namespace vantel::platform {

bool hasEnded(std::thread &thread)
{
    // The handle of a winpthreads thread stays open until it is joined.
    const auto handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
    return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

bool processIsEnding()
{
    return RtlDllShutdownInProgress() != FALSE;
}

// winpthreads gives the descriptor of a thread detached after it has
// returned from its function to the next thread it starts. That thread is
// still on its way out, and its DLL thread-detach code, which finds the
// descriptor through the thread's TLS slot, then marks the new thread's
// descriptor ended; the new thread's own detach gives that away while it
// runs, and the thread started after it begins with a null argument. So a
// thread let go is kept, not detached, and joined once its handle is
// signalled: it has gone, past every DLL's detach code, and its descriptor
// is free. The list holds the threads stopped but not yet seen gone, at
// most a few.
void letGo(std::thread &thread)
{
    // Never destroyed: the process may end with threads here, and destroying
    // a joinable std::thread aborts it.
    static std::vector<std::thread> &leaving = *new std::vector<std::thread>;
    std::erase_if(leaving, [](std::thread &left) {
        if (!hasEnded(left))
            return false;
        left.join(); // at once: it has gone
        return true;
    });
    try {
        leaving.push_back(std::move(thread));
    } catch (const std::bad_alloc &) {
        thread.detach(); // still the service's to let go, the one way left
    }
}

} // namespace vantel::platform
