// Ends of the capture thread that it cannot announce itself.
//
// On POSIX systems a thread ended inside a host's callback (pthread_exit, a
// cancellation) unwinds its stack, and the capture thread's announcement of
// its end runs on the way. On Windows two ends run none of its code:
// - ExitThread in a host's callback, which unwinds nothing (and so does the
//   pthread_exit of a MinGW host's own winpthreads, which does not know the
//   service's thread and ends it with ExitThread);
// - the end of the process: ExitProcess ends every other thread first, then
//   runs the DLLs' detach code and global destructors, where a plug-in may
//   still stop capture.
#pragma once

#include <thread>

namespace vantel::platform {

#if defined(_WIN32)
inline constexpr bool threadsCanEndSilently = true;
// True once `thread` (joinable) has ended, however: its handle is signalled.
bool hasEnded(std::thread &thread);
// True while the process is ending (Windows has already ended every thread
// but the one running the DLLs' detach code, and locks they held stay held).
bool processIsEnding();
// Lets go of `thread` (joinable), which has announced its end but may still
// be on its way out, without waiting for it. Called under the service's lock.
void letGo(std::thread &thread);
#else
inline constexpr bool threadsCanEndSilently = false;
inline bool hasEnded(std::thread &)
{
    return false; // it announces its end itself, also when forced to unwind
}
inline bool processIsEnding()
{
    return false; // exit() runs destructors with every thread still there
}
inline void letGo(std::thread &thread)
{
    thread.detach();
}
#endif

} // namespace vantel::platform
