// Windows: what ended a capture thread without its announcement.
#include "thread_end.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <pthread.h>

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

} // namespace vantel::platform
